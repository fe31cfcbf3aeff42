#include <gtest/gtest.h>
#include <thread>
TEST(Toolchain, ThreadsRun)
{
  int v = 0;
  std::thread t([&] { v = 1; });
  t.join();
  EXPECT_EQ(v, 1);
}
