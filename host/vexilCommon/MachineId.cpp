/*
 * Turns the content of an id file into UUID text: a bounded read, trailing white space trimmed,
 * the length checked, then one pass that validates, lower-cases and groups the digits. The result
 * grows in a local string and reaches the caller only after the last check.
 */
#include "vexilCommon/MachineId.h"

#include <cctype>
#include <new>
#include <string_view>

#include "vexilCommon/FileText.h"

namespace host_info {

bool ReadMachineUuid(const std::string& path, std::string& uuid)
{
    constexpr size_t kDigits = 32;
    try {
        std::string text;
        // The id and its line break; anything longer is not a machine id.
        if (!ReadSmallFile(path, 64, text)) {
            return false;
        }
        std::string_view id(text);
        while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back())) != 0) {
            id.remove_suffix(1);
        }
        if (id.size() != kDigits) {
            return false;
        }
        std::string formatted;
        formatted.reserve(kDigits + 4);
        bool allZero = true;
        for (size_t i = 0; i < kDigits; ++i) {
            const unsigned char digit = static_cast<unsigned char>(id[i]);
            if (std::isxdigit(digit) == 0) {
                return false;
            }
            allZero = allZero && digit == '0';
            // Hyphens go in before digits 8, 12, 16 and 20, giving groups of 8, 4, 4, 4 and 12;
            // they are the 4 extra characters reserved.
            if (i == 8 || i == 12 || i == 16 || i == 20) {
                formatted.push_back('-');
            }
            formatted.push_back(static_cast<char>(std::tolower(digit)));
        }
        if (allZero) {
            return false;
        }
        uuid.swap(formatted);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace host_info
