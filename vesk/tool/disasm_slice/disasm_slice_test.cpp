/*
 * Checks the label test on single lines, then splits one CRLF listing and uses the resulting lines
 * both for the label list and for cutting blocks. The lines are views into the listing, so the
 * string has to outlive the checks that use them.
 */
#include "vesk/tool/disasm_slice/disasm_slice.h"

#include <gtest/gtest.h>

namespace vesk::tool::disasm_slice {
namespace {

using disasm_slice_is_label::is_label;
using V = std::vector<std::string_view>;

TEST(DisasmSlice, LabelLines) {
  EXPECT_TRUE(is_label("_main:"));
  EXPECT_TRUE(is_label("/tmp/x/a.out:"));
  EXPECT_TRUE(is_label("_f:   \t"));
  EXPECT_TRUE(is_label("_$s4main6verifyyyF:"));
  EXPECT_FALSE(is_label(" _f:"));
  EXPECT_FALSE(is_label("\t_f:"));
  EXPECT_FALSE(is_label("\xE2\x80\x83_f:"));  // an em space in front
  EXPECT_FALSE(is_label("0000000100000f50\tpushq\t%rbp"));
  EXPECT_FALSE(is_label(""));
  EXPECT_FALSE(is_label("(__TEXT,__text) section"));
}

TEST(DisasmSlice, LinesAndBlocks) {
  const std::string text =
      "/bin/a:\r\n(__TEXT,__text) section\r\n_verify_a:\r\n0001\tnop\r\n0002\tretq\r\n"
      " _verify_fake:\r\n_Verify_b:\r\n0003\tretq\r\n_verify_c:\r\n0004\tcallq\t_verify_a\r\n";
  const V lines = split_lines(text);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines.back(), "0004\tcallq\t_verify_a");
  EXPECT_EQ(split_lines("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(split_lines("a\r"), (V{"a\r"}));
  EXPECT_EQ(disasm_slice_list_labels::list_labels(lines),
            (V{"/bin/a:", "_verify_a:", "_Verify_b:", "_verify_c:"}));
  using disasm_slice_slice_fn::slice_fn;
  // The line " _verify_fake:" starts with a space, so it is no label and stays inside the block;
  // "_Verify_b:" is the next label and ends it.
  EXPECT_EQ(slice_fn(lines, "verify"),
            (V{"_verify_a:", "0001\tnop", "0002\tretq", " _verify_fake:"}));
  EXPECT_EQ(slice_fn(lines, "Verify"), (V{"_Verify_b:", "0003\tretq"}));
  EXPECT_EQ(slice_fn(lines, "_c"), (V{"_verify_c:", "0004\tcallq\t_verify_a"}));  // runs to the end
  // An empty symbol is contained in any label, so the first label wins.
  EXPECT_EQ(slice_fn(lines, ""), (V{"/bin/a:", "(__TEXT,__text) section"}));
  // "callq" and "fake" occur only in lines that are not labels, which cannot start a block.
  EXPECT_FALSE(slice_fn(lines, "callq"));
  EXPECT_FALSE(slice_fn(lines, "fake"));
}

}  // namespace
}  // namespace vesk::tool::disasm_slice
