/*
 * Reduces a fingerprint to lower-case hex digits, skipping colons, blanks, tabs and dashes; "" on
 * any other character or length.
 */
#include "platform/utls.h"

#include <cctype>

std::string NormalizeFingerprint(const std::string& Text) {
    std::string Hex;
    for (const unsigned char C : Text) {
        if (std::isxdigit(C))
            Hex += static_cast<char>(std::tolower(C));
        else if (C != ':' && C != ' ' && C != '\t' && C != '-')
            return "";
    }
    return Hex.size() == 64 ? Hex : "";
}
