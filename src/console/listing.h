// The listing screen and the choice of a record by its ordinal number,
// shared by the list, rent, delete and edit commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The two country labels differ on purpose: the list command has its
// own spelling.
inline constexpr std::string_view kCountryList = "Стрнана происхождения техники: ";
inline constexpr std::string_view kCountry = "Страна происхождения техники: ";

// Clears the screen and shows every record of lst, under heading when
// there is one.
void Listing(std::string_view countryLabel, std::string_view heading = {});

// A time in seconds since 1970 as the screens show it, in local time:
// "17.12.2026 14:05".
std::string Moment(int64_t seconds);

// Asks for an ordinal number with prompt. True with the record's
// position in lst when it names one; otherwise writes the error text and
// returns false. Anything but an integer names no record.
bool Select(const char* prompt, const char* error, size_t& pos);
