// Holds numconv's integer text (numconv/integers.h) to schoolbook
// arithmetic (integer_reference.h) and to the C library: 64-bit integers
// written as snprintf writes them, eight digits read as strtoull reads them,
// and integers of up to 32 limbs written in decimal, read back from decimal
// in every unit width, and repacked to and from the digits of a stored
// integer, at every limb and digit boundary (2^k - 1, 2^k, 2^k + 1), at
// every power of ten and its neighbours, and on random limbs.
//
//   integer_text_test [--seed N]
//
// Exits 1 after printing the first mismatches.
#include "numconv/integers.h"
#include "tests/native/integer_reference.h"

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace {

namespace ref = integer_reference;

// The largest magnitudes checked: 32 limbs, 2^2048 - 1.
constexpr size_t kMaxLimbs = 32;

// Counts the checks of each group of values and keeps the first mismatches.
class Checks {
public:
    static constexpr int kShown = 10;

    void begin(const char* name) {
        name_ = name;
        checks_ = 0;
        mismatchesBefore_ = mismatches_;
    }

    void end() {
        const uint64_t failed = mismatches_ - mismatchesBefore_;
        printf("%-36s %10" PRIu64 " checks  %s\n", name_, checks_, failed ? "MISMATCH" : "ok");
        fflush(stdout);
        ++(failed ? groupsFailed_ : groupsPassed_);
    }

    // One comparison; `what` says which, `want` and `got` what came out.
    void expect(bool same, const std::string& what, const std::string& want, const std::string& got) {
        ++checks_;
        if (same) return;
        if (++mismatches_ <= uint64_t(kShown))
            fprintf(stderr, "MISMATCH [%s] %s: want %s, got %s\n", name_, what.c_str(), shorten(want).c_str(),
                    shorten(got).c_str());
    }
    void expect_text(const std::string& what, const std::string& want, const std::string& got) {
        expect(want == got, what, want, got);
    }

    int finish() const {
        printf("integer text: %d passed, %d failed\n", groupsPassed_, groupsFailed_);
        if (mismatches_ > kShown) printf("(%" PRIu64 " mismatches in all, the first %d shown)\n", mismatches_, kShown);
        return mismatches_ ? 1 : 0;
    }

private:
    static std::string shorten(const std::string& text) {
        return text.size() <= 80 ? text : text.substr(0, 40) + "..." + text.substr(text.size() - 30);
    }

    const char* name_ = "";
    uint64_t checks_ = 0, mismatches_ = 0, mismatchesBefore_ = 0;
    int groupsPassed_ = 0, groupsFailed_ = 0;
};

std::string hex_of(const std::vector<uint64_t>& limbs) {
    std::string out;
    char word[24];
    for (size_t i = limbs.size(); i-- > 0;) {
        snprintf(word, sizeof word, "%016" PRIx64 "%s", limbs[i], i ? "_" : "");
        out += word;
    }
    return out.empty() ? "(none)" : out;
}

template <typename Digit>
std::string digits_text(const Digit* digits, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += std::to_string(uint64_t(digits[i])) + (i + 1 < count ? "," : "");
    return out;
}

// ---- 64-bit integers ---------------------------------------------------------------

// What a writer made from `out` (filled with '#' before) to `end`, against
// snprintf's text: exactly the digits, within the room promised.
void check_written(Checks& checks, const std::string& what, const char* want, const char* out, const char* end) {
    checks.expect(*end == '#' && size_t(end - out) <= numconv::kInt64TextRoom, what + " stays in its room", "#",
                  std::string(1, *end));
    checks.expect_text(what + " " + want, want, std::string(out, end));
}

// `value` through write_unsigned, and as a signed value through write_signed.
void check_64_bits(Checks& checks, uint64_t value) {
    char want[32];
    char got[32];
    snprintf(want, sizeof want, "%" PRIu64, value);
    memset(got, '#', sizeof got);
    check_written(checks, "write_unsigned", want, got, numconv::write_unsigned(got, value));
    snprintf(want, sizeof want, "%" PRId64, int64_t(value));
    memset(got, '#', sizeof got);
    check_written(checks, "write_signed", want, got, numconv::write_signed(got, int64_t(value)));
}

void words_of_64_bits(Checks& checks, std::mt19937_64& rng) {
    checks.begin("64-bit integers written");
    std::vector<uint64_t> values = {0, UINT32_MAX, uint64_t(UINT32_MAX) + 1, uint64_t(INT64_MAX),
                                    uint64_t(INT64_MAX) + 1, UINT64_MAX, 100000000, 99999999, 9999999999999999ULL,
                                    10000000000000000ULL};
    for (uint64_t v = 0; v < 1000; ++v) values.push_back(v);
    for (unsigned k = 0; k < 64; ++k) {
        const uint64_t power = uint64_t(1) << k;
        values.insert(values.end(), {power - 1, power, power + 1});
    }
    for (uint64_t power = 1;; power *= 10) {
        values.insert(values.end(), {power - 1, power, power + 1});
        if (power > UINT64_MAX / 10) break;
    }
    for (int i = 0; i < 200000; ++i) values.push_back(rng() >> (rng() % 64));
    for (const uint64_t v : values) {
        check_64_bits(checks, v);
        check_64_bits(checks, 0 - v);  // the negative values, and 2^64 - v
    }
    checks.end();
}

// ---- eight digits read ------------------------------------------------------------

void eight_digits_read(Checks& checks, std::mt19937_64& rng) {
    checks.begin("eight digits read");
    std::vector<std::string> texts = {"00000000", "12345678", "99999999", "90909090", "00000001", "10000000"};
    for (int i = 0; i < 100000; ++i) {
        char text[16];
        snprintf(text, sizeof text, "%08" PRIu64, rng() % 100000000);
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        uint64_t got = 0;
        const bool read = numconv::read_eight_digits(reinterpret_cast<const unsigned char*>(text.data()), &got);
        const uint64_t want = strtoull(text.c_str(), nullptr, 10);
        checks.expect(read && got == want, "read_eight_digits \"" + text + "\"", std::to_string(want),
                      read ? std::to_string(got) : "refused");
    }
    // Every byte value at every place among seven digits: refused unless
    // it is a digit, whose value then counts in its place.
    for (int place = 0; place < 8; ++place) {
        for (int byte = 0; byte < 256; ++byte) {
            unsigned char text[8];
            memcpy(text, "31415926", 8);
            text[place] = static_cast<unsigned char>(byte);
            uint64_t word;
            memcpy(&word, text, 8);
            uint64_t got = 0;
            const bool read = numconv::read_eight_digits(text, &got);
            const bool digit = byte >= '0' && byte <= '9';
            const std::string what = "byte " + std::to_string(byte) + " at " + std::to_string(place);
            checks.expect(numconv::all_eight_digits(word) == digit, "all_eight_digits, " + what,
                          digit ? "digits" : "not digits", digit ? "not digits" : "digits");
            checks.expect(read == digit, "read_eight_digits, " + what, digit ? "read" : "refused",
                          read ? "read" : "refused");
            if (digit && read)
                checks.expect(got == strtoull(std::string(reinterpret_cast<char*>(text), 8).c_str(), nullptr, 10),
                              "read_eight_digits value, " + what, "its value", std::to_string(got));
        }
    }
    checks.end();
}

// ---- limbs ----------------------------------------------------------------------

// Every check on one magnitude of at most kMaxLimbs limbs.
void check_magnitude(Checks& checks, const ref::Words& words) {
    const std::vector<uint64_t> limbs = ref::limbs_of_words(words);
    const std::string want = ref::decimal_of(words);
    const std::string label = want.size() <= 40 ? want : std::to_string(want.size()) + "-digit " + want.substr(0, 12);

    // Limbs to decimal, into exactly the room promised.
    const size_t count = limbs.empty() ? 1 : limbs.size();
    std::vector<uint64_t> scratch(count, 0);
    for (size_t i = 0; i < limbs.size(); ++i) scratch[i] = limbs[i];
    std::vector<char> text(numconv::decimal_room_of_limbs(count));
    char* const end = text.data() + text.size();
    const char* const textEnd = end;
    const char* const first = numconv::write_limbs_decimal(scratch.data(), count, end);
    const bool inRoom = first >= text.data() && first < end;
    checks.expect(inRoom, "write_limbs_decimal stays in its room, " + label, "within", "outside");
    if (inRoom) checks.expect_text("write_limbs_decimal " + label, want, std::string(first, textEnd));

    // A zero limb on top changes nothing.
    std::vector<uint64_t> padded(limbs.begin(), limbs.end());
    padded.push_back(0);
    std::vector<char> paddedText(numconv::decimal_room_of_limbs(padded.size()));
    char* const paddedEnd = paddedText.data() + paddedText.size();
    const char* const paddedFirst = numconv::write_limbs_decimal(padded.data(), padded.size(), paddedEnd);
    checks.expect_text("write_limbs_decimal with a zero limb on top, " + label, want,
                       std::string(paddedFirst, static_cast<const char*>(paddedEnd)));

    // Decimal to limbs, in every unit width, and with leading zeros.
    for (const std::string& digits : {want, "000" + want}) {
        std::vector<uint64_t> got(numconv::limb_room_of_decimal(digits.size()) + 1, 0xDEAD);
        const auto read_in = [&](auto unit) {
            using Unit = decltype(unit);
            std::vector<Unit> units(digits.begin(), digits.end());
            const size_t n = numconv::read_limbs_decimal(units.data(), units.data() + units.size(), got.data());
            std::vector<uint64_t> read(got.begin(), got.begin() + std::ptrdiff_t(n));
            checks.expect(read == limbs && got.back() == 0xDEAD,
                          "read_limbs_decimal (" + std::to_string(sizeof(Unit)) + "-byte units) \"" +
                              (digits.size() <= 40 ? digits : label) + "\"",
                          hex_of(limbs), hex_of(read));
        };
        read_in(uint8_t());
        read_in(uint16_t());
        read_in(uint32_t());
    }

    // Limbs to the digits of a stored integer and back: 30-bit digits (as
    // CPython stores them on 64-bit platforms) and 15-bit ones.
    const auto repack = [&](auto digit, auto bitsConstant) {
        using Digit = decltype(digit);
        constexpr unsigned kBits = decltype(bitsConstant)::value;
        const std::vector<uint32_t> wantDigits = ref::digits_of(words, kBits);
        std::vector<Digit> digits(numconv::digit_room_of_limbs<kBits>(count), Digit(0));
        const size_t n = numconv::digits_from_limbs<kBits>(limbs.data(), limbs.size(), digits.data());
        const std::vector<uint32_t> gotDigits(digits.begin(), digits.begin() + std::ptrdiff_t(n));
        checks.expect(gotDigits == wantDigits, "digits_from_limbs<" + std::to_string(kBits) + "> " + label,
                      digits_text(wantDigits.data(), wantDigits.size()), digits_text(gotDigits.data(), n));
        std::vector<uint64_t> back((n * kBits + 63) / 64 + 1, 0);
        size_t backCount = numconv::limbs_from_digits<kBits>(digits.data(), n, back.data());
        checks.expect(backCount >= 1, "limbs_from_digits gives a limb", "1 or more", "0");
        while (backCount > 0 && back[backCount - 1] == 0) --backCount;
        back.resize(backCount);
        checks.expect(back == limbs, "limbs_from_digits<" + std::to_string(kBits) + "> " + label, hex_of(limbs),
                      hex_of(back));
    };
    repack(uint32_t(), std::integral_constant<unsigned, 30>());
    repack(uint16_t(), std::integral_constant<unsigned, 15>());

    // Two's complement: negated twice is the value; the value plus its
    // negation is zero.
    if (!limbs.empty()) {
        std::vector<uint64_t> negated(limbs);
        numconv::negate_limbs(negated.data(), negated.size());
        bool carry = false;
        bool sumZero = true;
        for (size_t i = 0; i < limbs.size(); ++i) {
            const uint64_t sum = limbs[i] + negated[i] + carry;
            carry = sum < limbs[i] || (carry && sum == limbs[i]);
            sumZero = sumZero && sum == 0;
        }
        numconv::negate_limbs(negated.data(), negated.size());
        checks.expect(sumZero && negated == limbs, "negate_limbs " + label, "x + -x = 0, --x = x", "otherwise");
    }
}

void boundaries(Checks& checks) {
    checks.begin("2^k - 1, 2^k, 2^k + 1");
    for (unsigned k = 0; k < 64 * kMaxLimbs; ++k)
        for (int delta : {-1, 0, 1}) check_magnitude(checks, ref::add_small(ref::power_of_two(k), delta));
    check_magnitude(checks, ref::Words{});  // zero
    checks.end();

    checks.begin("10^k - 1, 10^k, 10^k + 1");
    for (unsigned k = 0; k <= 616; ++k)
        for (int delta : {-1, 0, 1}) check_magnitude(checks, ref::add_small(ref::power_of_ten(k), delta));
    checks.end();
}

void random_limbs(Checks& checks, std::mt19937_64& rng) {
    checks.begin("random limbs");
    for (int i = 0; i < 20000; ++i) {
        const size_t count = 1 + rng() % kMaxLimbs;
        std::vector<uint64_t> limbs(count);
        const int shape = int(rng() % 4);
        for (uint64_t& limb : limbs) {
            switch (shape) {
            case 0: limb = rng(); break;
            case 1: limb = rng() & rng() & rng(); break;  // sparse bits
            case 2: limb = ~(rng() & rng() & rng()); break;  // dense bits
            default: limb = rng() % 3 == 0 ? 0 : UINT64_MAX; break;
            }
        }
        check_magnitude(checks, ref::words_of_limbs(limbs.data(), limbs.size()));
    }
    checks.end();
}

// Numbers whose groups of 19 digits are all zeros below a group that is
// not: each division step then has no remainder, where the estimate of a
// quotient near 2^64 may fall one short (the rare correction of
// numconv::divide_group).  The first four are such quotients; the rest are
// random digits with whole groups of zeros between and after them.
void zero_groups(Checks& checks, std::mt19937_64& rng) {
    checks.begin("whole groups of zeros");
    const std::string zeros(numconv::kLimbDecimalDigits, '0');
    for (const char* quotient : {"17529595917921301323", "17698306537261903098", "18229200894507920096",
                                 "17515706723148219040"})
        for (int groups = 1; groups <= 30; ++groups) {
            std::string text = quotient;
            for (int g = 0; g < groups; ++g) text += zeros;
            check_magnitude(checks, ref::words_of_decimal(text));
        }
    for (int i = 0; i < 20000; ++i) {
        std::string text(1, char('1' + rng() % 9));
        const size_t length = 1 + rng() % 600;
        while (text.size() < length) {
            if (rng() % 3 == 0) text += zeros;
            else text += char('0' + rng() % 10);
        }
        text.resize(std::min<size_t>(text.size(), 616));
        check_magnitude(checks, ref::words_of_decimal(text));
    }
    checks.end();
}

// Units that are not digits where a text's digits were (a buffer rewritten
// after it was scanned): a wrong value, but never more limbs than
// limb_room_of_decimal promises.
void rewritten_texts(Checks& checks, std::mt19937_64& rng) {
    checks.begin("rewritten digit texts");
    for (int i = 0; i < 20000; ++i) {
        const size_t length = 1 + rng() % 700;
        std::vector<uint8_t> units(length);
        for (uint8_t& unit : units) unit = rng() % 4 ? uint8_t('0' + rng() % 10) : uint8_t(rng());
        const size_t room = numconv::limb_room_of_decimal(length);
        std::vector<uint64_t> limbs(room + 1, 0xDEAD);
        const size_t count = numconv::read_limbs_decimal(units.data(), units.data() + length, limbs.data());
        checks.expect(count <= room && limbs[room] == 0xDEAD, "read_limbs_decimal of " + std::to_string(length) +
                      " rewritten units", "at most " + std::to_string(room) + " limbs", std::to_string(count));
    }
    checks.end();
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t seed = 20261212;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--seed") && i + 1 < argc) {
            seed = strtoull(argv[++i], nullptr, 10);
        } else {
            fprintf(stderr, "usage: %s [--seed N]\n", argv[0]);
            return 2;
        }
    }
    printf("integer text: seed %" PRIu64 "\n", seed);
    std::mt19937_64 rng(seed);
    Checks checks;
    words_of_64_bits(checks, rng);
    eight_digits_read(checks, rng);
    boundaries(checks);
    random_limbs(checks, rng);
    zero_groups(checks, rng);
    rewritten_texts(checks, rng);
    return checks.finish();
}
