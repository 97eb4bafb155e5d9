#pragma once

// What a host's system information says about it, as tags.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Event.h"

namespace records {

// (tag, value): "os", "kernel", "arch", "distribution", "cpus", "memory".
using Tags = std::vector<std::pair<std::string, std::string>>;

constexpr size_t kMaxTagValue = 100;  // bytes; a longer value is cut

// The system information text the library writes ("Linux 6.1.0-18-amd64
// x86_64; Debian GNU/Linux 12 (bookworm); 4 CPUs; 15.6 GiB memory") as
// tags; a part it does not recognise is left out, and a text that does not
// begin with the kernel's name gives none.
Tags SystemTags(std::string_view information);

// The system information a crash or kill-self description carries after
// the caller's text (from its " Linux "), or empty.
std::string_view SystemInformationOf(std::string_view description);

// The tags of a crash or kill-self event's record ("crash_info",
// "kill_info"); none for other kinds or a record that is not JSON.
Tags EventSystemTags(const model::Event& event);

}  // namespace records
