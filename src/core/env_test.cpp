#include "core/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/temp_env.hpp"

namespace tolk {
namespace {

const char* kUnset = "TOLK_ENV_TEST_SURELY_UNSET";

std::optional<std::string> real(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(EnvTest, OverridesStackAndUnwindToTheRealEnvironment) {
  ASSERT_TRUE(real("PATH"));
  ASSERT_FALSE(real(kUnset));
  EXPECT_EQ(env_get("PATH"), real("PATH"));
  EXPECT_FALSE(env_get(kUnset));
  {
    ScopedEnv outer({{"PATH", "/outer"}, {kUnset, "set"}});
    EXPECT_EQ(env_get("PATH"), "/outer");
    EXPECT_EQ(env_get(kUnset), "set");
    {
      ScopedEnv inner({{"PATH", std::nullopt}, {kUnset, ""}});
      EXPECT_FALSE(env_get("PATH"));  // hidden, although the process has it
      EXPECT_EQ(env_get(kUnset), "");
      EXPECT_FALSE(env_is_set(kUnset));  // empty counts as not set
    }
    EXPECT_EQ(env_get("PATH"), "/outer");
    EXPECT_TRUE(env_is_set(kUnset));
  }
  // Nothing of the overrides is left: the real values show through again.
  EXPECT_EQ(env_get("PATH"), real("PATH"));
  EXPECT_FALSE(env_get(kUnset));
  EXPECT_EQ(real("PATH"), env_get("PATH"));  // and the process environment was never written
}

TEST(EnvTest, AHiddenVariableComesBackWhenItsOverrideEnds) {
  {
    ScopedEnv hide({{"PATH", std::nullopt}});
    EXPECT_FALSE(env_get("PATH"));
  }
  EXPECT_EQ(env_get("PATH"), real("PATH"));
}

class TempEnvFixtureTest : public testing::TempEnvTest {};

TEST_F(TempEnvFixtureTest, GivesEachTestItsOwnHome) {
  EXPECT_EQ(home_dir(), home().string());
  EXPECT_TRUE(std::filesystem::is_directory(home()));
  EXPECT_EQ(env_get("TOLK_TEST"), "1");
  EXPECT_EQ(env_get("TOLK_APP_DIR"), data_dir().string());
  EXPECT_NE(real("HOME"), home().string());
}

}  // namespace
}  // namespace tolk
