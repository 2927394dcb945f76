#include "runtime/translation.h"

#include "support/app_root.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <string>
#include <thread>
#include <vector>

namespace {

class Translation : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // As the entry does: gettext honours LANGUAGE only outside the "C" locale.
        setlocale(LC_MESSAGES, "C.UTF-8");
    }
    void TearDown() override { setTranslationLanguage(""); }
};

} // namespace

TEST_F(Translation, UnboundOrMissingCatalogueGivesTheTextItself)
{
    static const char monday[] = "Monday";
    setTranslationLanguage("de");
    EXPECT_EQ(getmuText(monday), monday); // before the domain is bound

    TempDir empty; // no "/romfs" below this root
    ScopedAppRoot root(empty.path());
    bindMessageCatalogue();
    EXPECT_EQ(getmuText(monday), monday);
}

TEST_F(Translation, GermanCatalogueTranslates)
{
    ScopedAppRoot root(ZEPD_BUILD_DIR); // the build stages "/romfs" there
    bindMessageCatalogue();
    setTranslationLanguage("de");

    struct Case {
        const char *text;
        const char *expected;
    };
    const Case cases[] = {
        {"Monday", "Montag"},
        {"Daily", "T\xc3\xa4glich"}, // UTF-8
        {"Read-only", "Nur lesen"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(getmuText(c.text), c.expected) << c.text;

    static const char unknown[] = "No such text in any catalogue";
    EXPECT_EQ(getmuText(unknown), unknown);
    static const char empty[] = "";
    EXPECT_EQ(getmuText(empty), empty); // not the catalogue's header
    EXPECT_EQ(getmuText(nullptr), nullptr);

    // The language is process-wide and a switch takes effect at once.
    setTranslationLanguage("en");
    EXPECT_STREQ(getmuText("Monday"), "Monday");
    setTranslationLanguage("de");
    EXPECT_STREQ(getmuText("Monday"), "Montag");
}

TEST_F(Translation, ConcurrentTasksAllGetTheirTranslation)
{
    ScopedAppRoot root(ZEPD_BUILD_DIR);
    bindMessageCatalogue();
    setTranslationLanguage("de");

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&wrong] {
            for (int i = 0; i < 2000; ++i) {
                if (std::string(getmuText("Sunday")) != "Sonntag")
                    ++wrong;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}
