/*
 * Parses JSON text into the application settings and checks that given members replace defaults,
 * that absent ones keep them, and that malformed input is an error.
 */
#include <gtest/gtest.h>

#include "config/app_config.h"

namespace {

TEST(AppConfig, MembersOverlayDefaults) {
  // One pipeline member is given and the rest are absent, so the values below are defaults.
  auto c = config::parseAppConfig(R"({"modules":["scriptModule","shutdownModule"],"nb_fullfile_runner":5})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Modules, (std::vector<std::string>{"scriptModule", "shutdownModule"}));
  EXPECT_EQ(c->Pipeline.NbFullfileRunner, 5);
  EXPECT_EQ(c->Pipeline.MetaChannelSize, 500);
  EXPECT_EQ(c->Pipeline.BigStreamChannelSize, 6);
  EXPECT_EQ(c->Pipeline.FullChannelSize, 200);
  EXPECT_EQ(c->Pipeline.NbBigstreamRunner, 3);
  EXPECT_EQ(c->Pipeline.ChunkChannelSize, 200);
  EXPECT_EQ(c->Pipeline.ChunkPostSize, 100);
  EXPECT_EQ(c->DefaultRestorePath, "/tmp/");
  EXPECT_EQ(c->PlatformOrDefault(), "linux/amd64");
}

TEST(AppConfig, InvalidInputsAreErrors) {
  // Broken syntax, a top level that is no object, and two members of the wrong type.
  for (const char* bad : {"{", "[1,2]", R"({"modules":"notalist"})", R"({"meta_channel_size":"x"})"}) {
    EXPECT_FALSE(config::parseAppConfig(bad)) << bad;
  }
}

}  // namespace
