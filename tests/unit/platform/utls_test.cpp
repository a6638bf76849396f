/*
 * Checks how fingerprint text is normalized: 64 hexadecimal digits come back lowercase, with
 * separators such as colons, spaces, dashes or tabs removed and outer blanks trimmed; any other
 * length or a non-hexadecimal character gives an empty string.
 */
#include "platform/utls.h"

#include <gtest/gtest.h>

TEST(Tls, FingerprintForms) {
    const std::string Hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    struct Case {
        std::string Text;
        std::string Want;
    } Cases[] = {
        {Hex, Hex},
        {"01:23:45:67:89:AB:CD:EF:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:ab:cd:ef",
         Hex},
        {" 0123456789ABCDEF 0123456789ABCDEF-0123456789ABCDEF\t0123456789ABCDEF ", Hex},
        {Hex.substr(1), ""},       // too short
        {Hex + "00", ""},          // SHA-512 or anything else
        {"g" + Hex.substr(1), ""}, // not hexadecimal
        {"", ""},
    };
    for (const Case& C : Cases)
        EXPECT_EQ(NormalizeFingerprint(C.Text), C.Want) << C.Text;
}
