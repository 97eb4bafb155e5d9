/*
 * Pushes a buffer out through write(2), moving on by however many bytes each call took; an
 * interrupted call is repeated from the same offset.
 */
#include "WriteAll.h"

#include <errno.h>
#include <unistd.h>

namespace store {

bool WriteAll(int fd, std::string_view content)
{
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}

}  // namespace store
