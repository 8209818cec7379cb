// The board's failure names: a misspelt one stops the test instead of passing it untested.
#include "board.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

TEST(BoardFailures, every_listed_operation_is_accepted) {
    for (const sim::Operation& op : sim::kOperations)
        EXPECT_EQ(std::string(sim::kOperations[sim::operationIndex(op.name)].name), op.name);
}

TEST(BoardFailures, misspelt_operation_ends_the_test_with_a_message) {
    // The child's board leaves its scratch folder behind, so give it one of ours.
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vadok-death-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    const char* scratch = buf.data();
    EXPECT_DEATH(
        {
            setenv("TMPDIR", scratch, 1);
            sim::Board board;
            board.fail("get_value", 17);
        },
        "fail\\(\"get_value\"\\): no such operation; the operations are: chip_info, line_info");
    const std::string cmd = std::string("rm -rf '") + scratch + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
