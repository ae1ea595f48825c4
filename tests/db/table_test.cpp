// The tests' own way into the table: every byte a field can hold goes in
// as its Unicode character, passes the checks of the program's table, and
// comes back the same, so that what the transcripts compare is what the
// server holds.
#include <gtest/gtest.h>

#include <string>

#include "dbtest.h"

namespace {

TEST(TestTable, EveryByteOfAFieldComesBackFromTheServer) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db));
    // Bytes 1 to 255 in turn fill the fields, to the last character a
    // field holds before its zero byte.
    std::string image;
    int b = 1;
    auto take = [&](size_t width) {
        std::string f;
        for (size_t i = 0; i < width; ++i, b = b % 255 + 1) f += static_cast<char>(b);
        return f;
    };
    for (int i = 0; i < 6; ++i) {
        std::string name = take(29), country = take(14), marka = take(24), model = take(14);
        image += Record(name, country, i - 3, marka, model, INT32_MIN + i);
    }
    // Short fields, and one record with empty ones.
    image += Record("\x8f\xeb\xab\xa5\xe1\xae\xe1", "'", 2019, "\\", ";", INT32_MAX);
    image += Record("", "", 0, "", "", 0);
    db.Seed(image + std::string(95, 'x'));  // the trailing piece is left out

    std::vector<TableRow> rows = db.Rows();
    ASSERT_EQ(8u, rows.size());
    EXPECT_EQ("Пылесос", rows[6].name);
    // The last bytes of code page 866, wherever the cycle put them.
    bool found = false;
    for (const TableRow& t : rows)
        for (const std::string& f : {t.name, t.country, t.marka, t.model})
            found = found || f.find("\u2219\u00B7\u221A\u2116\u00A4\u25A0\u00A0") != std::string::npos;
    EXPECT_TRUE(found);
    EXPECT_EQ(INT32_MIN, rows[0].count);
    EXPECT_EQ(-3, rows[0].year);
    EXPECT_EQ(image, db.Image());
}

}  // namespace
