// The five commands of the main menu. Each works on lst, saves the data
// file after a change and hands the screen back to the main menu.
#pragma once

void Add();     // 1: enter a new record at the end of the list
void List();    // 2: show every record until a key is pressed
void Rent();    // 3: add a rented quantity to a record's count
void Delete();  // 4: remove a record
void Edit();    // 5: re-enter a record, which moves to the end
