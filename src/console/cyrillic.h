// The single-byte character sets of Russian terminals besides code page
// 866: KOI8-R, KOI8-U, Windows-1251 and ISO 8859-5, with their mapping to
// Unicode, built in so that they need no conversion from the system,
// which may have none (a system without its conversion modules).
#pragma once

// A set whose bytes below 0x80 are ASCII: high[b - 0x80] is the Unicode
// character of byte b, 0 where the set has none. Its names as systems
// spell them, the rest null.
struct ByteSet {
    const char* names[6];
    char16_t high[128];
};

// Names of character sets compare without letter case, "-" or "_".
bool SameSet(const char* a, const char* b);

// The built-in set of that name, or null.
const ByteSet* FindByteSet(const char* name);

// The Unicode character of byte b, or -1 when the set has none there.
char32_t FromByteSet(const ByteSet& set, unsigned char b);

// The byte of Unicode character u in the set, or -1 when it has none.
int ToByteSet(const ByteSet& set, char32_t u);
