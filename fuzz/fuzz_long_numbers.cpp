// libFuzzer target for numbers beyond the machine's words, without Python:
// the integer text of numconv/integers.h against schoolbook arithmetic
// (tests/native/integer_reference.h), and parse_long_number against
// double-conversion reading the whole text.  Each input is used four ways:
//   - its first 256 bytes as up to 32 little-endian limbs: written in
//     decimal, read back in every unit width, repacked to 30-bit digits and
//     back;
//   - its bytes as decimal digits (each byte's value mod 10, up to 640 of
//     them): read into limbs;
//   - its bytes as they are, read into limbs as if they were digits: never
//     more limbs than promised (the limbs sit at the end of a heap block);
//   - its first 8 bytes as a 64-bit integer written, and read as eight
//     digits; and the input as number text, whose number, when the
//     reference reads one, parse_long_number must read alike.
// A difference aborts, and libFuzzer keeps the input.
#include "numconv/integers.h"
#include "numconv/numconv.h"
#include "tests/native/integer_reference.h"
#include "tests/native/numconv_reference.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace ref = integer_reference;

[[noreturn]] void fail(const char* what, const std::string& detail) {
    fprintf(stderr, "fuzz_long_numbers: %s: %s\n", what, detail.substr(0, 300).c_str());
    fflush(stderr);
    abort();
}

template <typename Unit>
std::vector<uint64_t> read_decimal(const std::string& digits) {
    const std::vector<Unit> units(digits.begin(), digits.end());
    std::vector<uint64_t> limbs(numconv::limb_room_of_decimal(digits.size()));
    const size_t count = numconv::read_limbs_decimal(units.data(), units.data() + units.size(), limbs.data());
    limbs.resize(count);
    return limbs;
}

void check_decimal_text(const std::string& digits, const std::vector<uint64_t>& want) {
    if (read_decimal<uint8_t>(digits) != want) fail("read_limbs_decimal (bytes)", digits);
    if (read_decimal<uint16_t>(digits) != want) fail("read_limbs_decimal (2-byte units)", digits);
    if (read_decimal<uint32_t>(digits) != want) fail("read_limbs_decimal (4-byte units)", digits);
}

void check_limbs(const uint8_t* data, size_t size) {
    const size_t count = size / 8 < 32 ? size / 8 : 32;
    if (count == 0) return;
    std::vector<uint64_t> limbs(count);
    memcpy(limbs.data(), data, count * 8);
    const ref::Words words = ref::words_of_limbs(limbs.data(), count);
    const std::string want = ref::decimal_of(words);

    std::vector<uint64_t> scratch(limbs);
    const size_t room = numconv::decimal_room_of_limbs(count);
    std::unique_ptr<char[]> text(new char[room]);  // exactly the room: ASan sees a write before it
    char* const end = text.get() + room;
    const char* const first = numconv::write_limbs_decimal(scratch.data(), count, end);
    if (std::string(first, static_cast<const char*>(end)) != want) fail("write_limbs_decimal", want);

    const std::vector<uint64_t> magnitude = ref::limbs_of_words(words);
    check_decimal_text(want, magnitude);

    std::vector<uint32_t> digits(numconv::digit_room_of_limbs<30>(count));
    const size_t digitCount = numconv::digits_from_limbs<30>(limbs.data(), count, digits.data());
    digits.resize(digitCount);
    if (digits != ref::digits_of(words, 30)) fail("digits_from_limbs<30>", want);
    std::vector<uint64_t> back((digitCount * 30 + 63) / 64 + 1);
    size_t backCount = numconv::limbs_from_digits<30>(digits.data(), digitCount, back.data());
    while (backCount > 0 && back[backCount - 1] == 0) --backCount;
    back.resize(backCount);
    if (back != magnitude) fail("limbs_from_digits<30>", want);
}

void check_digits(const uint8_t* data, size_t size) {
    std::string digits;
    for (size_t i = 0; i < size && i < 640; ++i) digits += char('0' + data[i] % 10);
    if (digits.empty()) return;
    check_decimal_text(digits, ref::limbs_of_words(ref::words_of_decimal(digits)));
}

// Whatever the units, no more limbs than limb_room_of_decimal: the block
// ends right after them.
void check_rewritten(const uint8_t* data, size_t size) {
    if (size == 0) return;
    const size_t room = numconv::limb_room_of_decimal(size);
    std::unique_ptr<uint64_t[]> limbs(new uint64_t[room]);
    if (numconv::read_limbs_decimal(data, data + size, limbs.get()) > room) fail("read_limbs_decimal", "too many limbs");
}

void check_words(const uint8_t* data, size_t size) {
    if (size < 8) return;
    uint64_t value;
    memcpy(&value, data, 8);
    char want[32], got[32];
    snprintf(want, sizeof want, "%" PRIu64, value);
    *numconv::write_unsigned(got, value) = '\0';
    if (strcmp(want, got) != 0) fail("write_unsigned", want);
    snprintf(want, sizeof want, "%" PRId64, int64_t(value));
    *numconv::write_signed(got, int64_t(value)) = '\0';
    if (strcmp(want, got) != 0) fail("write_signed", want);

    bool digits = true;
    for (size_t i = 0; i < 8; ++i) digits = digits && data[i] >= '0' && data[i] <= '9';
    uint64_t read = 0;
    if (numconv::read_eight_digits(data, &read) != digits) fail("read_eight_digits", "digit test");
    if (digits && read != strtoull(std::string(reinterpret_cast<const char*>(data), 8).c_str(), nullptr, 10))
        fail("read_eight_digits", "value");
}

void check_long_text(const uint8_t* data, size_t size) {
    const char* const text = reinterpret_cast<const char*>(data);
    if (!numconv_reference::in_number_grammar(text, size)) return;
    size_t used = 0;
    const double want = numconv_reference::parse_double(text, size, &used);
    if (used == 0) return;
    const double got = numconv::parse_long_number(data, data + used);
    if (numconv_reference::bits_of(got) != numconv_reference::bits_of(want))
        fail("parse_long_number", std::string(text, used));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_limbs(data, size);
    check_digits(data, size);
    check_rewritten(data, size);
    check_words(data, size);
    check_long_text(data, size);
    return 0;
}
