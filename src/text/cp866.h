// Code page 866 (DOS Cyrillic), the character set of the data file's text
// fields and of the shop's own console, and its mapping to Unicode, built
// in so that no system conversion is needed for it.
#pragma once

#include <cstddef>

// The Unicode character of a code page 866 byte; the bytes below 0x80
// are ASCII.
char32_t FromCp866(unsigned char b);

// The code page 866 byte of a Unicode character, or -1 when code page 866
// has none.
int ToCp866(char32_t u);

// The code page 866 byte that stands for u in a record: its own byte;
// else, for a letter with marks that code page 866 lacks, the letter
// Unicode decomposes it into ("Kärcher" is kept as "Karcher", "ѐ" as
// "е"); else "?".
// u may be -1, no character, which is "?" too.
char Cp866Near(char32_t u);

// For u, a combining mark (U+0300 to U+036F), that follows a letter kept
// as the byte before: the byte the two make together where code page 866
// has it (и with its breve is й, е with its diaeresis ё), else the byte
// before itself, the mark dropped, as Cp866Near drops the marks of a
// letter written whole. -1 when u is no combining mark.
int Cp866Marked(unsigned char before, char32_t u);

// The next character of UTF-8 text at p (n > 0 bytes): its Unicode value
// and its length. Bytes that are no character give -1 and the length to
// skip: the first byte and the continuation bytes behind it.
char32_t NextUtf8(const char* p, size_t n, size_t& len);

// Writes u as UTF-8 into out (4 bytes room); the length.
size_t PutUtf8(char32_t u, char* out);
