// The locale the window starts in: C.UTF-8 where the environment names none.
#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "desktop/gtk/locale.h"

namespace {

// Checks the locale choice at two levels. A table gives the bare decision its three values as
// arguments, so the process's environment plays no part. The fixture's tests then set the real
// variables, let the program adjust them and look at which one moved. Environment and locale
// belong to the whole process, so the fixture saves them before each test and restores them
// afterwards.
TEST(Locale, ThePlainCLocaleIsTheOneTheFirstSetVariableNamesOrNone) {
  struct Case {
    const char* lc_all;
    const char* lc_ctype;
    const char* lang;
    bool plain_c;
  };
  // Null and empty both count as not set, and the first remaining value decides: with LC_ALL
  // empty, an LC_CTYPE of C wins over a German LANG.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, true},
      {"", "", "", true},
      {nullptr, nullptr, "C", true},
      {nullptr, nullptr, "POSIX", true},
      {"C", nullptr, "zh_CN.UTF-8", true},
      {"POSIX", "zh_CN.UTF-8", nullptr, true},
      {nullptr, "C", "zh_CN.UTF-8", true},
      {"", "C", "de_DE.UTF-8", true},
      {nullptr, nullptr, "zh_CN.UTF-8", false},
      {nullptr, nullptr, "C.UTF-8", false},
      {nullptr, nullptr, "C.utf8", false},
      {nullptr, nullptr, "de_DE", false},
      {nullptr, "zh_CN.UTF-8", "C", false},
      {"", "", "en_US.UTF-8", false},
      {"zh_CN.UTF-8", "C", "C", false},
  };
  // Keeps an unset variable apart from an empty one in failure messages, and never streams a null
  // pointer.
  auto shown = [](const char* v) {
    std::string text = v == nullptr ? "unset" : "\"";
    if (v != nullptr) text.append(v).append("\"");
    return text;
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktop::gtk::chooses_plain_c(c.lc_all, c.lc_ctype, c.lang), c.plain_c)
        << "LC_ALL " << shown(c.lc_all) << ", LC_CTYPE " << shown(c.lc_ctype) << ", LANG " << shown(c.lang);
  }
}

// Sets the three variables for one case and puts the process's back after it.
class LocaleEnvironment : public ::testing::Test {
 protected:
  static constexpr const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};

  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      const char* value = std::getenv(names[i]);
      // An empty optional records a variable that was unset, so that TearDown removes it instead
      // of leaving it empty.
      saved_[i] = value == nullptr ? std::nullopt : std::optional<std::string>(value);
    }
    // A null locale only asks for the current name; the copy is needed because later setlocale
    // calls may overwrite the returned string.
    saved_ctype_ = std::setlocale(LC_CTYPE, nullptr);
  }
  void TearDown() override {
    for (int i = 0; i < 3; ++i) set(names[i], saved_[i] ? saved_[i]->c_str() : nullptr);
    std::setlocale(LC_CTYPE, saved_ctype_.c_str());
  }
  static void set(const char* name, const char* value) {
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  static std::string get(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "unset" : value;
  }

 private:
  std::optional<std::string> saved_[3];
  std::string saved_ctype_;
};

TEST_F(LocaleEnvironment, WithoutALocaleTheProgramTakesCUtf8) {
  set("LC_ALL", nullptr);
  set("LC_CTYPE", nullptr);
  set("LANG", nullptr);
  desktop::gtk::use_utf8_without_a_locale();
  EXPECT_EQ(get("LC_CTYPE"), "C.UTF-8");
  EXPECT_EQ(get("LC_ALL"), "unset");
  EXPECT_EQ(get("LANG"), "unset");
  // What GTK does at its start: the locale from the environment.
  ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr);
  EXPECT_EQ(std::string(std::setlocale(LC_CTYPE, nullptr)), "C.UTF-8");
}

TEST_F(LocaleEnvironment, AnLcAllOfCIsTheVariableThatChanges) {
  set("LC_ALL", "C");
  set("LC_CTYPE", "C");
  set("LANG", "POSIX");
  desktop::gtk::use_utf8_without_a_locale();
  EXPECT_EQ(get("LC_ALL"), "C.UTF-8");
  // LC_ALL outranks the other two, so changing LC_CTYPE here would have had no effect.
  EXPECT_EQ(get("LC_CTYPE"), "C");
  EXPECT_EQ(get("LANG"), "POSIX");
  ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr);
  EXPECT_EQ(std::string(std::setlocale(LC_CTYPE, nullptr)), "C.UTF-8");
}

TEST_F(LocaleEnvironment, AConfiguredLocaleIsKept) {
  set("LC_ALL", nullptr);
  set("LC_CTYPE", nullptr);
  set("LANG", "zh_CN.UTF-8");
  // No setlocale call follows, so the Chinese locale need not be installed.
  desktop::gtk::use_utf8_without_a_locale();
  EXPECT_EQ(get("LC_ALL"), "unset");
  EXPECT_EQ(get("LC_CTYPE"), "unset");
  EXPECT_EQ(get("LANG"), "zh_CN.UTF-8");
}

}  // namespace
