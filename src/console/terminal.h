// The terminal layer: screen output, typed input and the key wait, with
// the conversion between the terminal's character set and code page 866,
// in which the text fields of records are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "console/inplace.h"

// Sets the process up, reads the character set from the locale and takes
// standard input and output. Call once, before anything else.
void Init();

// Switches to another terminal character set. UTF-8, code page 866 and
// the Cyrillic sets of cyrillic.h (KOI8-R, KOI8-U, Windows-1251, ISO
// 8859-5) are the program's own; any other goes through the system's
// conversions and counts as UTF-8 where the system has none for it: then
// false. Init calls it with the locale's, and says so when it is false.
bool UseCharset(const char* codeset);

// Points the layer at other descriptors and empties its buffers; for
// tests, which feed it through pipes.
void Attach(int in, int out);

// Screen output. Texts are the program's own, in UTF-8; output is
// buffered and goes out at every read, key wait and Flush.
void Text(std::string_view text);  // no newline
void Line(std::string_view text);  // text and a newline
// A text already in the terminal's character set: the system's own words.
void TextAsIs(std::string_view text);
// A text from the command line or the environment (Arguments in
// system.h), in the character set they come in.
void ArgumentText(std::string_view text);
// One line of a listing: the label, then a code page 866 text field (up
// to its zero byte, never past width, control bytes shown as "?") or a
// number (decimal, minus sign when negative), then a newline.
void Row(std::string_view label, const char* field, size_t width);
void Row(std::string_view label, int32_t n);
// The width in columns of the terminal that output goes to; 0 when it
// goes to a file or a pipe.
int Width();
void Clear();  // clears the screen; "\f" when output is not a terminal
void Flush();

// A screen built in place, for the listing, where a call for each piece
// of each line would cost more than the text itself. Room makes sure
// that n more bytes (at most 16 KiB) fit in the output buffer and
// returns where they go; the caller writes there, with Glyphs and
// Decimal of inplace.h (fields through CurrentGlyphs) and copies of
// texts from Local, and then says where it stopped.
char* Room(size_t n);
void Wrote(const char* end);
// Room, and where the buffer ends, for a caller that writes many pieces
// and checks the room left itself.
char* Room(size_t n, char*& end);
// A program text (UTF-8) as Text would write it, into out[cap]; its
// length, cut to cap. For texts of up to 1 KiB.
size_t Local(std::string_view text, char* out, size_t cap);
// How the terminal's character set shows code page 866 fields, as Row
// shows them: control bytes as "?". Valid until the next UseCharset.
const GlyphTable& CurrentGlyphs();

// OutOfRange: a whole number, but not one of 32 bits.
enum class Read { Ok, Bad, OutOfRange, End };

// The next whitespace-separated word as a 32-bit decimal integer. Bad
// when it is not a whole number, OutOfRange when it is one beyond 32
// bits; then the rest of that input line is dropped.
Read ReadInt(int32_t& n);

// The next whitespace-separated word, converted to code page 866 and cut
// to cap - 1 bytes, into field[cap]; the rest of the field is zeroed and
// the rest of the word dropped. A character that code page 866 cannot
// hold is stored as "?".
Read ReadWord(char* field, size_t cap);

// Waits for one key press when input is a terminal; the key is neither
// echoed nor seen by the next read. Returns at once otherwise.
void WaitKey();

// The program's own waits, which the dialogue of old did not have: says
// "Нажмите любую клавишу", then waits as WaitKey does, so that no key
// typed for what comes next is taken by a wait no one can see.
void PressAnyKey();

// Reads a password typed at the terminal, not shown as it is typed, and
// moves to the next line. False when input is not a terminal, or ends.
bool ReadPassword(std::string& password);

// Before the program ends with a message: on a console window that
// closes with the program, says "Нажмите любую клавишу" and waits for a
// key, so that it can be read.
void KeepOnScreen();

// Ends the program at end of input: status 0, the prompt on a line of
// its own.
[[noreturn]] void Quit();

// Character-set conversion, exposed for tests. ToTerminal writes the
// field as Row does into out (at least 4 * width bytes) and returns the
// length; FromTerminal converts the bytes of a typed word to code page
// 866 into out[cap], zero-filled, cut to cap - 1 bytes.
size_t ToTerminal(const char* field, size_t width, char* out);
void FromTerminal(const char* word, size_t len, char* out, size_t cap);
