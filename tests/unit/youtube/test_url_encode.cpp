// Values put into URLs and form bodies are percent-encoded.
#include <gtest/gtest.h>

#include "youtube_settings.h"

// Letters, digits and - . _ ~ pass through; every other byte, including each byte of the two-byte
// UTF-8 é, becomes % and two uppercase hex digits.
TEST(UrlEncode, OnlyUnreservedCharactersPassUnchanged) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"AbZ09-._~", "AbZ09-._~"},
        {"", ""},
        {"1//0gRT&x=y", "1%2F%2F0gRT%26x%3Dy"},
        {"a b+c%", "a%20b%2Bc%25"},
        {"id?\n#", "id%3F%0A%23"},
        {"\xc3\xa9", "%C3%A9"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_encode(c.in), c.out) << c.in;
}
