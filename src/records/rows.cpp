/*
 * Converts Texnika records between their fixed-width CP866 fields and PostgreSQL's binary COPY
 * rows, whose texts are UTF-8. CopyRow writes one row of six fields. CopyHeader skips a COPY
 * stream's header, and ReadCopyRow then parses one row at a time. The Utf8Table is built once, at
 * static initialisation, so each CP866 byte converts by table lookup rather than by conversion
 * calls.
 */
#include "records/rows.h"

#include <cstring>

#include "console/cp866.h"

namespace {

// Each byte's character as UTF-8, at most 3 bytes, and its length.
struct Utf8Table {
    char bytes[256][3];
    unsigned char len[256];
    Utf8Table() {
        for (int b = 0; b < 256; ++b) {
            char tmp[4];
            // PutUtf8 may write more than 3 bytes into tmp; only the first 3 are kept, which
            // len[b] bounds.
            len[b] = static_cast<unsigned char>(PutUtf8(FromCp866(static_cast<unsigned char>(b)), tmp));
            std::memcpy(bytes[b], tmp, 3);
        }
    }
};
const Utf8Table utf8;

void Put32(std::string& out, uint32_t v) {
    char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(b, 4);
}

uint32_t Get32(const char* p) {
    auto u = [p](int i) { return uint32_t{static_cast<unsigned char>(p[i])}; };
    return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// The bytes of COPY binary, read front to back.
struct Reader {
    const char* p;
    size_t n;
    bool ok = true;
    const char* Take(size_t k) {
        if (!ok || n < k) {
            ok = false;
            return nullptr;
        }
        const char* at = p;
        p += k;
        n -= k;
        return at;
    }
    // A field's bytes; a null (length -1) is not a value the table holds.
    std::string_view Field() {
        const char* len = Take(4);
        if (!len) return {};
        uint32_t k = Get32(len);
        // A null's length, 0xFFFFFFFF, exceeds any remaining n, so a null fails the read like a
        // truncated field.
        const char* at = k > n ? nullptr : Take(k);
        if (!at) ok = false;
        return at ? std::string_view(at, k) : std::string_view();
    }
    // Decodes a big-endian integer; the field must be exactly size bytes (8 for the id, 4 for an
    // int32), or the reader fails.
    bool Int(std::string_view f, uint64_t& v, size_t size) {
        if (f.size() != size) ok = false;
        if (!ok) return false;
        v = 0;
        for (char c : f) v = v << 8 | static_cast<unsigned char>(c);
        return true;
    }
};

}  // namespace

void FieldText(const char* field, size_t width, std::string& out) {
    // Stops at the first zero byte or at width, so a field filled to its last byte still ends.
    for (size_t i = 0; i < width && field[i]; ++i) {
        auto b = static_cast<unsigned char>(field[i]);
        out.append(utf8.bytes[b], utf8.len[b]);
    }
}

// Returns false on an embedded zero, on more characters than width (leaving the field partly
// written), or when any character became '?'.
bool TextField(std::string_view text, char* field, size_t width) {
    std::memset(field, 0, width);
    bool exact = true;
    size_t i = 0;
    const char* p = text.data();
    size_t n = text.size();
    while (n > 0) {
        size_t len;
        char32_t u = NextUtf8(p, n, len);
        p += len;
        n -= len;
        if (u == 0) return false;
        if (i == width) return false;
        // Malformed UTF-8 (-1) and characters without a CP866 byte both become '?'.
        int b = u == static_cast<char32_t>(-1) ? -1 : ToCp866(u);
        if (b < 0) {
            exact = false;
            b = '?';
        }
        field[i++] = static_cast<char>(b);
    }
    return exact;
}

void CopyRow(const Texnika& t, std::string& out) {
    out.append("\0\6", 2);
    auto text = [&out](const char* f, size_t width) {
        size_t at = out.size();
        // The length is not known until the text is converted, so it is reserved here and
        // back-filled big-endian: "abc" gives 00 00 00 03.
        out.append(4, '\0');
        FieldText(f, width, out);
        uint32_t len = static_cast<uint32_t>(out.size() - at - 4);
        for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(len >> (24 - 8 * i));
    };
    auto integer = [&out](int32_t v) {
        Put32(out, 4);
        Put32(out, static_cast<uint32_t>(v));
    };
    text(t.Name, sizeof t.Name);
    text(t.Country, sizeof t.Country);
    integer(t.Year);
    text(t.Marka, sizeof t.Marka);
    text(t.Model, sizeof t.Model);
    integer(t.CountRent);
}

size_t CopyHeader(const char* p, size_t n) {
    // n - kCopyHeader.size() below cannot wrap, since n is checked first; the result is the offset
    // of the first row, 0 on a bad header.
    if (n < kCopyHeader.size() || std::memcmp(p, kCopyHeader.data(), 11) != 0) return 0;
    // Flags, then the header extension's length and the extension.
    uint32_t ext = Get32(p + 15);
    if (ext > n - kCopyHeader.size()) return 0;
    return kCopyHeader.size() + ext;
}

bool ReadCopyRow(const char* p, size_t n, bool withId, int64_t& id, Texnika& t, bool& exact) {
    Reader r{p, n};
    const char* count = r.Take(2);
    // The 16-bit field count is 7 when the id leads the row, 6 otherwise.
    if (!count || count[0] != 0 || count[1] != (withId ? 7 : 6)) return false;
    std::memset(&t, 0, sizeof t);
    uint64_t v = 0;
    id = 0;
    if (withId) {
        if (!r.Int(r.Field(), v, 8)) return false;
        id = static_cast<int64_t>(v);
    }
    exact = true;
    auto text = [&](char* f, size_t width) {
        std::string_view s = r.Field();
        // A failed Field leaves r.ok false, so the next Int returns false.
        if (r.ok && !TextField(s, f, width)) exact = false;
    };
    text(t.Name, sizeof t.Name);
    text(t.Country, sizeof t.Country);
    if (!r.Int(r.Field(), v, 4)) return false;
    t.Year = static_cast<int32_t>(static_cast<uint32_t>(v));
    text(t.Marka, sizeof t.Marka);
    text(t.Model, sizeof t.Model);
    if (!r.Int(r.Field(), v, 4)) return false;
    t.CountRent = static_cast<int32_t>(static_cast<uint32_t>(v));
    // The buffer must be exactly one row: trailing bytes fail.
    return r.ok && r.n == 0;
}
