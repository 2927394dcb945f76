// Texts a user sees, translated through the gettext catalogue of the text
// domain "tpz" below "/romfs/locale". The language is the process-wide
// "LANGUAGE" setting.
#pragma once

constexpr const char *TEXT_DOMAIN = "tpz";

// Binds the domain to "/romfs/locale" in UTF-8 and makes it current.
void bindMessageCatalogue();

// The translation, or the text itself (the same pointer) when the catalogue
// has none or is not bound yet. The result points into the catalogue: keep
// it only while needed, never free it.
const char *getmuText(const char *text);

// Switches the process-wide language (a "LANGUAGE" value such as "de") and
// makes gettext drop the translations it cached for the previous one.
void setTranslationLanguage(const char *language);
