// What the terminal layer needs from the system it runs on: the console's
// descriptors, raw input and output, clearing, the key wait, the locale's
// character set and conversions between character sets. One source a
// system implements it; everything else about the terminal is shared.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Sets the process up for the program; the first thing it does.
void StartProcess();

// The command line as the program passes it on to the database server
// and to file names. On POSIX the bytes it came as; on Windows UTF-8, from
// the command line in wide characters: the C library's argv is in the
// ANSI code page, which may lack characters that were typed.
void Arguments(int& argc, char**& argv);

// An environment variable, as Arguments gives the command line; null
// when it is not set.
const char* Environment(const char* name);

// Whether those are UTF-8 (Windows), not the terminal's character set
// (POSIX): how they are shown.
extern const bool kArgumentsUtf8;

// Whether the descriptor is the console (a terminal), not a file or pipe.
bool IsConsole(int fd);

// Reads up to cap bytes of input, in the character set of LocaleCharset,
// waiting for them when there are none yet. The number read; 0 at the end
// of input, or when input has gone away.
size_t ReadInput(int fd, char* buf, size_t cap);

// Reads a line typed at the console in, shown on the console out, where
// the operator edits it before Enter (on POSIX with libedit; on Windows
// the console edits it): up to cap bytes of it with its newline, the
// rest at the next calls; 0 at the end of input (Ctrl+D at an empty
// line). shown is what the program has written and not yet put out,
// in the console's character set, ending with the line that the answer
// follows: written first, and that line again when the program goes on
// after a stop (Ctrl+Z). utf8: the console's character set is UTF-8,
// whatever the locale says.
size_t ReadTyped(int in, int out, std::string_view shown, bool utf8, char* buf, size_t cap);

// Writes all n bytes, in the character set of LocaleCharset. False when
// the screen has gone away; the rest is then dropped.
bool WriteOutput(int fd, const char* p, size_t n);

// The console's width in columns; 0 when fd is no console, or it cannot
// be told.
int ConsoleWidth(int fd);

// Empties the console window and puts the cursor at its top left.
void ClearConsole(int fd);

// Waits for one key press on the console in, which is neither echoed nor
// left for the next read. utf8: the console's character set is UTF-8, so
// a key may send several bytes.
void WaitForKey(int in, bool utf8);

// Reads one line from the console in, its typing not shown: a password.
// hidden is called once the typing is hidden, before anything is read,
// so that a prompt written then cannot be answered while it still shows
// what is typed. False at the end of input, or when in is no console.
bool ReadHidden(int in, std::string& line, void (*hidden)());

// Whether the program is the only one on its console: a console window
// that it opened itself (started from an icon), which closes as it ends.
bool AloneOnConsole();

// The console's character set, as a name OpenConverter knows.
const char* LocaleCharset();

// The system's own description of an error is ErrorText, with the
// errors themselves, in os/system.h.

// A conversion between two character sets.
struct Converter;

// Null when the system cannot convert between the two.
Converter* OpenConverter(const char* to, const char* from);
void CloseConverter(Converter* c);
// Back to the initial shift state, for a new piece of text.
void ResetConverter(Converter* c);
// Converts from in into out, advancing both and their counts. 0 when
// all of the input is converted; otherwise E2BIG (out is full), EILSEQ
// (a character out cannot hold, or bytes that are not one of in's) or
// EINVAL (the input ends inside a character), with in at that point.
int Convert(Converter* c, const char*& in, size_t& inLeft, char*& out, size_t& outLeft);
