// The main menu: its screen and the dispatch of a menu number.
#pragma once

#include <cstdint>

// Clears the screen and draws the main menu.
void CreateMenu();

// Runs the command numbered num; any other number is answered with a
// message below the menu. Re-entrant: the edit command runs Menu(1).
void Menu(int32_t num);
