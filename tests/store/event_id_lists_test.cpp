// The task id lists of table Event in the one form the event window and the import write.
#include "store/event_id_lists.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace cvx;

namespace {

struct ListCase {
    const char* name;
    QString given;
    QString stored;
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class TaskIdLists : public ::testing::TestWithParam<ListCase> {};

TEST_P(TaskIdLists, AreStoredWithThreeDigitsPerIdInTheirOrder)
{
    EXPECT_EQ(NormaliseTaskIdList(GetParam().given), GetParam().stored);
    // Already stored lists stay as they are.
    EXPECT_EQ(NormaliseTaskIdList(GetParam().stored), GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TaskIdLists,
    ::testing::Values(ListCase{"plain_numbers", "7,8", "007,008"},
                      ListCase{"blanks_and_empty_pieces", " 7 , ,8,", "007,008"},
                      ListCase{"repeated_ids_stay", "5,5", "005,005"},
                      ListCase{"large_ids_keep_their_digits", "1234,12", "1234,012"},
                      ListCase{"no_number_kept_as_it_is", "x,3", "x,003"},
                      ListCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TaskIdLists, TheWindowsFormOfOneIdAndOfAList)
{
    EXPECT_EQ(TaskIdText(5), "005");
    EXPECT_EQ(TaskIdText(42), "042");
    EXPECT_EQ(TaskIdListText({7, 8, 7}), "007,008,007");
    EXPECT_EQ(TaskIdListText({}), "");
}

} // namespace
