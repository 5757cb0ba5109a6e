/*
 * Formats numbers into char buffers and keeps a growable byte buffer. Integers go through
 * to_decimal, which writes four digits at a time from a table built on first use, or through
 * to_hex, which writes two digits per byte. Doubles go through grisu2, which finds a short digit
 * string and its decimal exponent, and then prettify, which places the point or writes an
 * exponent. Each writer returns the number of chars it wrote and adds no NUL. stream owns a
 * malloc'd buffer with a size and a capacity.
 */
#include "core/string/stream.h"

#include <cassert>
#include <cstdlib>
#include <utility>

#include "core/string/string_view.h"

namespace kel {
namespace util {

namespace {

// Decimal table: one 4-byte entry per number 0 to 9999 holding its four digit
// values (not ASCII). For numbers below 1000 the first byte carries the
// number of significant digits minus one in its upper four bits instead; OR-ing
// '0' into each byte turns any entry into four ASCII digits.
struct DecimalTable {
    uint32_t entries[10000];

    DecimalTable() {
        for (uint32_t i = 0; i < 10000; ++i) {
            // Digits are byte values, not characters: 47 gives {0, 0, 4, 7}.
            unsigned char d[4] = {static_cast<unsigned char>(i / 1000),
                                  static_cast<unsigned char>(i / 100 % 10),
                                  static_cast<unsigned char>(i / 10 % 10),
                                  static_cast<unsigned char>(i % 10)};
            if (i < 1000) {
                unsigned digits = i >= 100 ? 3 : i >= 10 ? 2 : 1;
                // For 47 the leading byte becomes 0x10 (two digits). The possible values 0x00,
                // 0x10 and 0x20 are all bits of '0' (0x30), so OR-ing '0' still turns that byte
                // into the digit '0'.
                d[0] = static_cast<unsigned char>((digits - 1) << 4);
            }
            std::memcpy(&entries[i], d, 4);
        }
    }
};

const uint32_t* decimal_table() {
    // Function-local static, built once on first call with thread-safe initialisation.
    static const DecimalTable table;
    return table.entries;
}

// Hexadecimal table: "00" to "ff".
struct HexTable {
    char pairs[256][2];

    HexTable() {
        static const char kDigits[] = "0123456789abcdef";
        for (int i = 0; i < 256; ++i) {
            pairs[i][0] = kDigits[i >> 4];
            pairs[i][1] = kDigits[i & 15];
        }
    }
};

const HexTable& hex_table() {
    static const HexTable table;
    return table;
}

constexpr uint32_t kAsciiZeros = 0x30303030u;

// Lays the four-digit groups of v out right to left in a scratch area and
// copies the significant tail to out.
template <class T>
int to_decimal(T v, char* out) {
    const uint32_t* table = decimal_table();
    // A uint64_t has at most 20 digits, written in groups of four; they fit in 24 bytes.
    char scratch[24];
    char* p = scratch + sizeof(scratch);
    // Every group below the top one is written in full with its leading zeros: 123456 first emits
    // "3456", and v becomes 12.
    while (v >= 10000) {
        uint32_t entry = table[static_cast<uint32_t>(v % 10000)] | kAsciiZeros;
        v /= 10000;
        p -= 4;
        std::memcpy(p, &entry, 4);
    }
    uint32_t entry = table[static_cast<uint32_t>(v)];
    unsigned char first = static_cast<unsigned char>(entry & 0xff);
    // A nonzero low nibble means there is a thousands digit, so all four digits are kept;
    // otherwise the high nibble gives the digit count minus one. For 12 the byte is 0x10, so keep
    // is 2 and the output is "123456", length 6. For 0, keep is 1 and the output is "0".
    int keep = (first & 0x0f) ? 4 : (first >> 4) + 1;
    entry |= kAsciiZeros;
    p -= 4;
    std::memcpy(p, &entry, 4);
    p += 4 - keep;
    int length = static_cast<int>(scratch + sizeof(scratch) - p);
    std::memcpy(out, p, static_cast<size_t>(length));
    return length;
}

template <class T>
int to_hex(T v, char* out) {
    const HexTable& table = hex_table();
    // Two chars per byte of T: 8 for uint32_t, 16 for uint64_t.
    char scratch[2 * sizeof(T)];
    char* p = scratch + sizeof(scratch);
    // do-while, so that 0 still writes one pair, "00".
    do {
        p -= 2;
        std::memcpy(p, table.pairs[v & 0xff], 2);
        v = static_cast<T>(v >> 8);
    } while (v != 0);
    // Only the top pair can start with '0', and one such char is dropped: 0x0f gives "0xf", 0
    // gives "0x0", and 0x1a2 gives "0x1a2" with a return of 5.
    if (*p == '0') ++p;
    int digits = static_cast<int>(scratch + sizeof(scratch) - p);
    out[0] = '0';
    out[1] = 'x';
    std::memcpy(out + 2, p, static_cast<size_t>(digits));
    return digits + 2;
}

// Grisu2 (Loitsch, "Printing Floating-Point Numbers Quickly and Accurately
// with Integers"): shortest digits that read back as the same double.
struct DiyFp {
    static constexpr int kSignificandSize = 64;
    static constexpr int kDpSignificandSize = 52;
    // Turns the stored exponent into the exponent of the 53-bit integer significand: 1023 + 52 =
    // 1075.
    static constexpr int kDpExponentBias = 0x3FF + kDpSignificandSize;
    static constexpr int kDpMinExponent = -kDpExponentBias;
    static constexpr uint64_t kDpExponentMask = 0x7FF0000000000000ULL;
    static constexpr uint64_t kDpSignificandMask = 0x000FFFFFFFFFFFFFULL;
    static constexpr uint64_t kDpHiddenBit = 0x0010000000000000ULL;

    uint64_t f;
    int e;

    DiyFp(uint64_t fp, int exp) : f(fp), e(exp) {}

    explicit DiyFp(double d) {
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof(bits));
        int biased = static_cast<int>((bits & kDpExponentMask) >> kDpSignificandSize);
        uint64_t significand = bits & kDpSignificandMask;
        if (biased != 0) {
            // A normal number gets its implicit leading bit; a subnormal keeps its stored bits
            // with exponent 1 - 1075 = -1074.
            f = significand + kDpHiddenBit;
            e = biased - kDpExponentBias;
        } else {
            f = significand;
            e = kDpMinExponent + 1;
        }
    }

    // Keeps this exponent, so both operands must share one, with f at least rhs.f.
    DiyFp operator-(const DiyFp& rhs) const { return DiyFp(f - rhs.f, e); }

    // Product rounded to the upper 64 bits.
    DiyFp operator*(const DiyFp& rhs) const {
        // The full 128-bit product is formed; its high half is kept, rounded up when the low
        // half's top bit is set, and the exponent grows by the 64 dropped bits.
        unsigned __int128 p = static_cast<unsigned __int128>(f) * rhs.f;
        uint64_t h = static_cast<uint64_t>(p >> 64);
        uint64_t l = static_cast<uint64_t>(p);
        if (l & (uint64_t(1) << 63)) ++h;
        return DiyFp(h, e + rhs.e + 64);
    }

    DiyFp normalize() const {
        // Moves the top set bit to bit 63; __builtin_clzll is undefined for zero, and dtoa returns
        // before grisu2 for 0.
        int shift = __builtin_clzll(f);
        return DiyFp(f << shift, e - shift);
    }

    DiyFp normalize_boundary() const {
        DiyFp res = *this;
        // Shifts until bit 53 is set, then 64 - 52 - 2 = 10 more, so that it lands on bit 63.
        while (!(res.f & (kDpHiddenBit << 1))) {
            res.f <<= 1;
            res.e--;
        }
        res.f <<= (kSignificandSize - kDpSignificandSize - 2);
        res.e = res.e - (kSignificandSize - kDpSignificandSize - 2);
        return res;
    }

    void normalized_boundaries(DiyFp* minus, DiyFp* plus) const {
        // The upper boundary is the midpoint between v and the next double, (2f+1)·2^(e-1).
        DiyFp pl = DiyFp((f << 1) + 1, e - 1).normalize_boundary();
        // The lower boundary is the midpoint to the previous double; when f is exactly the hidden
        // bit (a power of two), the gap below is half as wide, giving (4f-1)·2^(e-2).
        DiyFp mi = (f == kDpHiddenBit) ? DiyFp((f << 2) - 1, e - 2) : DiyFp((f << 1) - 1, e - 1);
        // Shifted onto the upper boundary's exponent so that the two can later be subtracted
        // directly.
        mi.f <<= mi.e - pl.e;
        mi.e = pl.e;
        *plus = pl;
        *minus = mi;
    }
};

// Normalised 64-bit significands and binary exponents of 10^-348 to 10^340 in
// steps of 8.
static const uint64_t kCachedPowersF[] = {
    0xfa8fd5a0081c0288ULL, 0xbaaee17fa23ebf76ULL, 0x8b16fb203055ac76ULL,
    0xcf42894a5dce35eaULL, 0x9a6bb0aa55653b2dULL, 0xe61acf033d1a45dfULL,
    0xab70fe17c79ac6caULL, 0xff77b1fcbebcdc4fULL, 0xbe5691ef416bd60cULL,
    0x8dd01fad907ffc3cULL, 0xd3515c2831559a83ULL, 0x9d71ac8fada6c9b5ULL,
    0xea9c227723ee8bcbULL, 0xaecc49914078536dULL, 0x823c12795db6ce57ULL,
    0xc21094364dfb5637ULL, 0x9096ea6f3848984fULL, 0xd77485cb25823ac7ULL,
    0xa086cfcd97bf97f4ULL, 0xef340a98172aace5ULL, 0xb23867fb2a35b28eULL,
    0x84c8d4dfd2c63f3bULL, 0xc5dd44271ad3cdbaULL, 0x936b9fcebb25c996ULL,
    0xdbac6c247d62a584ULL, 0xa3ab66580d5fdaf6ULL, 0xf3e2f893dec3f126ULL,
    0xb5b5ada8aaff80b8ULL, 0x87625f056c7c4a8bULL, 0xc9bcff6034c13053ULL,
    0x964e858c91ba2655ULL, 0xdff9772470297ebdULL, 0xa6dfbd9fb8e5b88fULL,
    0xf8a95fcf88747d94ULL, 0xb94470938fa89bcfULL, 0x8a08f0f8bf0f156bULL,
    0xcdb02555653131b6ULL, 0x993fe2c6d07b7facULL, 0xe45c10c42a2b3b06ULL,
    0xaa242499697392d3ULL, 0xfd87b5f28300ca0eULL, 0xbce5086492111aebULL,
    0x8cbccc096f5088ccULL, 0xd1b71758e219652cULL, 0x9c40000000000000ULL,
    0xe8d4a51000000000ULL, 0xad78ebc5ac620000ULL, 0x813f3978f8940984ULL,
    0xc097ce7bc90715b3ULL, 0x8f7e32ce7bea5c70ULL, 0xd5d238a4abe98068ULL,
    0x9f4f2726179a2245ULL, 0xed63a231d4c4fb27ULL, 0xb0de65388cc8ada8ULL,
    0x83c7088e1aab65dbULL, 0xc45d1df942711d9aULL, 0x924d692ca61be758ULL,
    0xda01ee641a708deaULL, 0xa26da3999aef774aULL, 0xf209787bb47d6b85ULL,
    0xb454e4a179dd1877ULL, 0x865b86925b9bc5c2ULL, 0xc83553c5c8965d3dULL,
    0x952ab45cfa97a0b3ULL, 0xde469fbd99a05fe3ULL, 0xa59bc234db398c25ULL,
    0xf6c69a72a3989f5cULL, 0xb7dcbf5354e9beceULL, 0x88fcf317f22241e2ULL,
    0xcc20ce9bd35c78a5ULL, 0x98165af37b2153dfULL, 0xe2a0b5dc971f303aULL,
    0xa8d9d1535ce3b396ULL, 0xfb9b7cd9a4a7443cULL, 0xbb764c4ca7a44410ULL,
    0x8bab8eefb6409c1aULL, 0xd01fef10a657842cULL, 0x9b10a4e5e9913129ULL,
    0xe7109bfba19c0c9dULL, 0xac2820d9623bf429ULL, 0x80444b5e7aa7cf85ULL,
    0xbf21e44003acdd2dULL, 0x8e679c2f5e44ff8fULL, 0xd433179d9c8cb841ULL,
    0x9e19db92b4e31ba9ULL, 0xeb96bf6ebadf77d9ULL, 0xaf87023b9bf0ee6bULL
};
static const int16_t kCachedPowersE[] = {
    -1220, -1193, -1166, -1140, -1113, -1087, -1060, -1034, -1007, -980,
    -954, -927, -901, -874, -847, -821, -794, -768, -741, -715,
    -688, -661, -635, -608, -582, -555, -529, -502, -475, -449,
    -422, -396, -369, -343, -316, -289, -263, -236, -210, -183,
    -157, -130, -103, -77, -50, -24, 3, 30, 56, 83,
    109, 136, 162, 189, 216, 242, 269, 295, 322, 348,
    375, 402, 428, 455, 481, 508, 534, 561, 588, 614,
    641, 667, 694, 720, 747, 774, 800, 827, 853, 880,
    907, 933, 960, 986, 1013, 1039, 1066
};

DiyFp cached_power(int e, int* k) {
    // The constant is log10(2). The cast truncates toward zero, and the increment makes ik the
    // ceiling of dk for positive fractions.
    double dk = (-61 - e) * 0.30102999566398114 + 347;
    int ik = static_cast<int>(dk);
    if (dk - ik > 0.0) ik++;
    // Powers are cached every 8 decimal orders. The chosen power is 10^(8·index - 348), and *k
    // receives its negated exponent: index 0 means 10^-348 and k = 348.
    unsigned index = static_cast<unsigned>((ik >> 3) + 1);
    *k = -(-348 + static_cast<int>(index << 3));
    return DiyFp(kCachedPowersF[index], kCachedPowersE[index]);
}

// Moves the last digit towards the exact value while it stays inside the
// boundaries.
void grisu_round(char* buffer, int len, uint64_t delta, uint64_t rest, uint64_t ten_kappa,
                 uint64_t wp_w) {
    // Lowers the last digit by one for as long as the digits still lie above w, the lowered value
    // stays inside the interval (delta - rest ≥ ten_kappa), and the step moves the value closer to
    // w.
    while (rest < wp_w && delta - rest >= ten_kappa &&
           (rest + ten_kappa < wp_w || wp_w - rest > rest + ten_kappa - wp_w)) {
        buffer[len - 1]--;
        rest += ten_kappa;
    }
}

int count_decimal_digits32(uint32_t n) {
    if (n < 10) return 1;
    if (n < 100) return 2;
    if (n < 1000) return 3;
    if (n < 10000) return 4;
    if (n < 100000) return 5;
    if (n < 1000000) return 6;
    if (n < 10000000) return 7;
    if (n < 100000000) return 8;
    return 9;
}

void digit_gen(const DiyFp& w, const DiyFp& mp, uint64_t delta, char* buffer, int* len, int* k) {
    static const uint64_t kPow10[] = {1ULL,
                                      10ULL,
                                      100ULL,
                                      1000ULL,
                                      10000ULL,
                                      100000ULL,
                                      1000000ULL,
                                      10000000ULL,
                                      100000000ULL,
                                      1000000000ULL,
                                      10000000000ULL,
                                      100000000000ULL,
                                      1000000000000ULL,
                                      10000000000000ULL,
                                      100000000000000ULL,
                                      1000000000000000ULL,
                                      10000000000000000ULL,
                                      100000000000000000ULL,
                                      1000000000000000000ULL,
                                      10000000000000000000ULL};
    // one is 2^-mp.e, with mp.e negative here, so mp splits into an integral part p1 above the
    // binary point and a fractional part p2 below it.
    const DiyFp one(uint64_t(1) << -mp.e, mp.e);
    const DiyFp wp_w = mp - w;
    uint32_t p1 = static_cast<uint32_t>(mp.f >> -one.e);
    uint64_t p2 = mp.f & (one.f - 1);
    int kappa = count_decimal_digits32(p1);
    *len = 0;

    while (kappa > 0) {
        uint32_t d = 0;
        switch (kappa) {
            case 9: d = p1 / 100000000; p1 %= 100000000; break;
            case 8: d = p1 / 10000000; p1 %= 10000000; break;
            case 7: d = p1 / 1000000; p1 %= 1000000; break;
            case 6: d = p1 / 100000; p1 %= 100000; break;
            case 5: d = p1 / 10000; p1 %= 10000; break;
            case 4: d = p1 / 1000; p1 %= 1000; break;
            case 3: d = p1 / 100; p1 %= 100; break;
            case 2: d = p1 / 10; p1 %= 10; break;
            case 1: d = p1; p1 = 0; break;
            default: d = 0; break;
        }
        // A zero is skipped only before the first written digit, which happens when the integral
        // part is 0.
        if (d || *len) buffer[(*len)++] = static_cast<char>('0' + d);
        kappa--;
        uint64_t tmp = (static_cast<uint64_t>(p1) << -one.e) + p2;
        // tmp is what remains of mp below the digits written so far; once it fits within delta,
        // the digits already lie inside the interval and generation stops.
        if (tmp <= delta) {
            *k += kappa;
            // kPow10[kappa], moved to the binary point, is the weight of one unit in the last
            // digit.
            grisu_round(buffer, *len, delta, tmp, kPow10[kappa] << -one.e, wp_w.f);
            return;
        }
    }

    // kappa == 0: the fractional digits.
    for (;;) {
        // Multiplying by 10 lifts the next fractional digit above the binary point, and delta is
        // scaled the same way so that the stop test stays consistent.
        p2 *= 10;
        delta *= 10;
        char d = static_cast<char>(p2 >> -one.e);
        if (d || *len) buffer[(*len)++] = static_cast<char>('0' + d);
        p2 &= one.f - 1;
        kappa--;
        if (p2 < delta) {
            *k += kappa;
            int index = -kappa;
            // The distance to the exact value, scaled like the digits.
            grisu_round(buffer, *len, delta, p2, one.f, wp_w.f * (index < 20 ? kPow10[index] : 0));
            return;
        }
    }
}

// Digits of a positive double into buffer; *k receives the decimal exponent.
void grisu2(double value, char* buffer, int* length, int* k) {
    const DiyFp v(value);
    DiyFp w_m(0, 0), w_p(0, 0);
    v.normalized_boundaries(&w_m, &w_p);

    // One power of ten is chosen from the upper boundary's exponent and applied alike to v and
    // both boundaries.
    const DiyFp c_mk = cached_power(w_p.e, k);
    const DiyFp w = v.normalize() * c_mk;
    DiyFp wp = w_p * c_mk;
    DiyFp wm = w_m * c_mk;
    // Each scaled boundary is pulled in by one unit to absorb the rounding of the multiplications,
    // so digits inside the narrowed interval read back as v.
    wm.f++;
    wp.f--;
    digit_gen(w, wp, wp.f - wm.f, buffer, length, k);
}

// No '+' and no leading zeros: -7 gives "-7", 308 gives "308".
char* write_exponent(int k, char* buffer) {
    if (k < 0) {
        *buffer++ = '-';
        k = -k;
    }
    if (k >= 100) {
        *buffer++ = static_cast<char>('0' + k / 100);
        k %= 100;
        *buffer++ = static_cast<char>('0' + k / 10);
        *buffer++ = static_cast<char>('0' + k % 10);
    } else if (k >= 10) {
        *buffer++ = static_cast<char>('0' + k / 10);
        *buffer++ = static_cast<char>('0' + k % 10);
    } else {
        *buffer++ = static_cast<char>('0' + k);
    }
    return buffer;
}

// Places the decimal point in the digits (length digits, value D * 10^k).
char* prettify(char* buffer, int length, int k) {
    const int kk = length + k;  // 10^(kk-1) <= v < 10^kk
    if (k >= 0 && kk <= 21) {
        // 1234e7 -> 12340000000.0
        for (int i = length; i < kk; i++) buffer[i] = '0';
        buffer[kk] = '.';
        buffer[kk + 1] = '0';
        return &buffer[kk + 2];
    }
    if (0 < kk && kk <= 21) {
        // 1234e-2 -> 12.34
        std::memmove(&buffer[kk + 1], &buffer[kk], static_cast<size_t>(length - kk));
        buffer[kk] = '.';
        return &buffer[length + 1];
    }
    if (-6 < kk && kk <= 0) {
        // 1234e-6 -> 0.001234
        const int offset = 2 - kk;
        std::memmove(&buffer[offset], &buffer[0], static_cast<size_t>(length));
        buffer[0] = '0';
        buffer[1] = '.';
        for (int i = 2; i < offset; i++) buffer[i] = '0';
        return &buffer[length + offset];
    }
    // A single digit gets no point: digits "1" with k = -7 give kk = -6, which falls outside the
    // plain ranges, so the output is "1e-7".
    if (length == 1) {
        // 1e30
        buffer[1] = 'e';
        return write_exponent(kk - 1, &buffer[2]);
    }
    // 1234e30 -> 1.234e33
    std::memmove(&buffer[2], &buffer[1], static_cast<size_t>(length - 1));
    buffer[1] = '.';
    buffer[length + 1] = 'e';
    return write_exponent(kk - 1, &buffer[0 + length + 2]);
}

}  // namespace

int u32toa(uint32_t v, char* out) { return to_decimal(v, out); }
int u64toa(uint64_t v, char* out) { return to_decimal(v, out); }

int i32toa(int32_t v, char* out) {
    if (v < 0) {
        *out = '-';
        // 0u - unsigned(v) gives the magnitude without overflow, so INT32_MIN becomes 2147483648.
        return 1 + u32toa(0u - static_cast<uint32_t>(v), out + 1);
    }
    return u32toa(static_cast<uint32_t>(v), out);
}

int i64toa(int64_t v, char* out) {
    if (v < 0) {
        *out = '-';
        return 1 + u64toa(0u - static_cast<uint64_t>(v), out + 1);
    }
    return u64toa(static_cast<uint64_t>(v), out);
}

int u32toh(uint32_t v, char* out) { return to_hex(v, out); }
int u64toh(uint64_t v, char* out) { return to_hex(v, out); }

int dtoa(double v, char* out) {
    // -0.0 also equals 0, so it prints as "0.0" with no sign.
    if (v == 0) {
        std::memcpy(out, "0.0", 3);
        return 3;
    }
    if (v != v) {
        std::memcpy(out, "nan", 3);
        return 3;
    }
    char* p = out;
    if (v < 0) {
        *p++ = '-';
        v = -v;
    }
    // Once the sign is removed, anything above the largest finite double is infinity, printed as
    // "inf" or "-inf".
    if (v > 1.7976931348623157e308) {
        std::memcpy(p, "inf", 3);
        return static_cast<int>(p + 3 - out);
    }
    int length = 0;
    int k = 0;
    grisu2(v, p, &length, &k);
    // Measured from out, so the sign counts in the length.
    return static_cast<int>(prettify(p, length, k) - out);
}

stream::stream(size_t capacity) : m_capacity(0), m_size(0), m_p(nullptr) {
    if (capacity) {
        m_p = static_cast<char*>(std::malloc(capacity));
        assert(m_p);
        m_capacity = capacity;
    }
}

stream::~stream() { std::free(m_p); }

// The source is left empty with no buffer, ready to be destroyed or reused.
stream::stream(stream&& other) noexcept
    : m_capacity(other.m_capacity), m_size(other.m_size), m_p(other.m_p) {
    other.m_capacity = 0;
    other.m_size = 0;
    other.m_p = nullptr;
}

stream& stream::operator=(stream&& other) noexcept {
    // Without this check, a self-move would free the buffer it is about to take over.
    if (this != &other) {
        std::free(m_p);
        m_capacity = other.m_capacity;
        m_size = other.m_size;
        m_p = other.m_p;
        other.m_capacity = 0;
        other.m_size = 0;
        other.m_p = nullptr;
    }
    return *this;
}

void stream::grow(size_t need) {
    // Adds half the current capacity plus need: capacity 100 and need 10 give 160. The new bytes
    // are left uninitialised.
    size_t capacity = m_capacity * 3 / 2 + need;
    m_p = static_cast<char*>(std::realloc(m_p, capacity));
    assert(m_p);
    m_capacity = capacity;
}

void stream::reserve(size_t n) {
    if (m_capacity < n) {
        m_p = static_cast<char*>(std::realloc(m_p, n));
        assert(m_p);
        m_capacity = n;
    }
}

void stream::resize(size_t n) {
    // Bytes past the old size are not initialised.
    reserve(n);
    m_size = n;
}

const char* stream::c_str() {
    // The NUL sits one past the size and is not counted, so the next append overwrites it; this
    // may allocate, even on an empty stream.
    reserve(m_size + 1);
    if (m_p[m_size] != '\0') m_p[m_size] = '\0';
    return m_p;
}

void stream::swap(stream& other) noexcept {
    std::swap(m_capacity, other.m_capacity);
    std::swap(m_size, other.m_size);
    std::swap(m_p, other.m_p);
}

stream& stream::append(char c, size_t n) {
    ensure(n);
    // Skipped for n = 0, because the buffer may still be null then.
    if (n) std::memset(m_p + m_size, c, n);
    m_size += n;
    return *this;
}

stream& stream::operator<<(double v) {
    char text[32];
    int n = dtoa(v, text);
    // At least 24 bytes are requested, even for shorter text.
    ensure(n > 24 ? static_cast<size_t>(n) : 24);
    std::memcpy(m_p + m_size, text, static_cast<size_t>(n));
    m_size += n;
    return *this;
}

stream& operator<<(stream& s, const string_view& v) { return s.append(v.data(), v.size()); }

}  // namespace util
}  // namespace kel
