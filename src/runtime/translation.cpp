#include "runtime/translation.h"

#include "runtime/paths.h"
#include "runtime/task.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <libintl.h>
#include <pthread.h>

// gettext's catalogue change counter: bumping it makes every later lookup
// ignore translations cached under the previous language.
extern "C" int _nl_msg_cat_cntr;

namespace {

pthread_mutex_t textMutex = PTHREAD_MUTEX_INITIALIZER;

// Long enough for any lookup in progress; a holder that never lets go
// costs the caller its translation, not its progress.
constexpr int TEXT_LOCK_SECONDS = 2;

bool lockText()
{
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += TEXT_LOCK_SECONDS;
    int rc;
    while ((rc = pthread_mutex_timedlock(&textMutex, &until)) == EINTR) {
    }
    return rc == 0;
}

} // namespace

void bindMessageCatalogue()
{
    if (!lockText())
        return;
    bindtextdomain(TEXT_DOMAIN, appPath("/romfs/locale").c_str());
    bind_textdomain_codeset(TEXT_DOMAIN, "UTF-8");
    textdomain(TEXT_DOMAIN);
    pthread_mutex_unlock(&textMutex);
}

const char *getmuText(const char *text)
{
    if (!text || !*text)
        return text; // gettext("") would answer the catalogue's header
    if (!lockText()) {
        fprintf(stderr, "%s(%s) task:%s tryLocking....\n", "getmuText", text, currentTaskName());
        return text;
    }
    const char *translated = gettext(text);
    pthread_mutex_unlock(&textMutex);
    return translated;
}

void setTranslationLanguage(const char *language)
{
    if (!lockText())
        return;
    setenv("LANGUAGE", language ? language : "", 1);
    ++_nl_msg_cat_cntr;
    pthread_mutex_unlock(&textMutex);
}
