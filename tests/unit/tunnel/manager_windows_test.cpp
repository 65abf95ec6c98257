// Where Windows looks for the clients: only files named with ".exe" count.
#include <gtest/gtest.h>

#include <filesystem>

#include "unit/tunnel/manager_fixture.h"

namespace tunneltest {
namespace {

TEST_F(Tunnel, AClientWithoutTheProgramSuffixIsNotTaken) {
  TempDir folder, onPath;
  ScopedEnv path("PATH", onPath.path());
  std::filesystem::create_directory(U8(folder / "bin"));
  for (const std::string& dir : {folder.path(), folder / "bin", onPath.path()}) {
    for (const char* name : {"cloudflared", "cpolar", "natapp"}) CopyStandIn(dir, name);
  }
  tunnel::ManagerOptions o;
  o.binDir = folder.path();
  tunnel::Manager m(o);
  EXPECT_EQ(m.cloudflaredBin(), "");
  EXPECT_EQ(m.providerBin("cpolar"), "");
  auto r = m.Start({"quick"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "未找到 cloudflared，请安装 cloudflared 或将其放置在程序目录中");
  r = m.Start({"natapp", "tok", "", "http://127.0.0.1:9000"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "未找到 natapp 客户端，请将官方 natapp.exe 放到本程序目录或 bin 目录");
  EXPECT_EQ(Runs(), 0);

  // The same files with the suffix are taken (the folder first).
  CopyStandIn(folder / "bin", "cloudflared.exe");
  EXPECT_EQ(m.cloudflaredBin(), folder / "bin/cloudflared.exe");
  CopyStandIn(folder.path(), "cloudflared.exe");
  EXPECT_EQ(m.cloudflaredBin(), folder / "cloudflared.exe");
}

}  // namespace
}  // namespace tunneltest
