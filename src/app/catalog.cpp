/*
 * Keeps the app's dialog and notification texts as one compile-time table per language and finds
 * them by position. The constructor settles on a table from the language tag and keeps a pointer
 * to it; Say then picks a pattern from that table by its Text value and fills in the named parts.
 * The tables live for the whole run, so the views and the pointer inside a Catalog stay valid. A
 * new text needs an entry in the enum before kCount and one at the same position in each table.
 */
#include "app/catalog.h"

#include <algorithm>
#include <cctype>

namespace ottersend::app {
namespace {

// The texts are indexed by Text; the check below keeps every language
// complete as texts are added.
constexpr Texts kEnglish = {
    "File Selected",
    "No file selected",
    "Transfer manager not initialized, please report this problem",
    "Failed to create the transfer, please report this problem ({cause})",
    // The misspelling is the app's established text.
    "This file is aready being shared",
    "Select File",
    "Keep Ottersend running",
    "Closing Ottersend means you will not be sharing files anymore.\n\nDo you want to keep sharing files?",
    "Yes",
    "No",
    "Download finished",
    "Someone downloaded {name}.",
    "Download damaged",
    "A download of {name} arrived damaged; the receiver's browser did not keep it.",
    "Download stopped",
    "A download of {name} ended before the file was complete.",
};

// The order has to follow the Text enum: two swapped strings still compile and pass the
// completeness check, but show up in the wrong place. Placeholder names such as {name} stay
// untranslated, because Say compares them literally.
constexpr Texts kGerman = {
    "Datei ausgewählt",
    "Keine Datei ausgewählt",
    "Die Übertragungsverwaltung ist nicht bereit, bitte melden Sie dieses Problem",
    "Die Übertragung konnte nicht erstellt werden, bitte melden Sie dieses Problem ({cause})",
    "Diese Datei wird bereits freigegeben",
    "Datei auswählen",
    "Ottersend weiter ausführen",
    "Wenn Sie Ottersend schließen, geben Sie keine Dateien mehr frei.\n\nMöchten Sie weiter Dateien freigeben?",
    "Ja",
    "Nein",
    "Download abgeschlossen",
    "Jemand hat {name} heruntergeladen.",
    "Download beschädigt",
    "Ein Download von {name} kam beschädigt an; der Browser des Empfängers hat ihn nicht behalten.",
    "Download abgebrochen",
    "Ein Download von {name} endete, bevor die Datei vollständig war.",
};

constexpr Texts kFrench = {
    "Fichier choisi",
    "Aucun fichier choisi",
    "Le gestionnaire de transferts n’est pas prêt, veuillez signaler ce problème",
    "Impossible de créer le transfert, veuillez signaler ce problème ({cause})",
    "Ce fichier est déjà partagé",
    "Choisir un fichier",
    "Laisser Ottersend ouvert",
    "Si vous fermez Ottersend, vous ne partagerez plus de fichiers.\n\nVoulez-vous continuer à partager des fichiers ?",
    "Oui",
    "Non",
    "Téléchargement terminé",
    "Quelqu’un a téléchargé {name}.",
    "Téléchargement endommagé",
    "Un téléchargement de {name} est arrivé endommagé ; le navigateur du destinataire ne l’a pas gardé.",
    "Téléchargement interrompu",
    "Un téléchargement de {name} s’est arrêté avant que le fichier soit complet.",
};

constexpr Texts kSpanish = {
    "Archivo seleccionado",
    "No se seleccionó ningún archivo",
    "El gestor de transferencias no está listo; informe de este problema",
    "No se pudo crear la transferencia; informe de este problema ({cause})",
    "Este archivo ya se está compartiendo",
    "Seleccionar archivo",
    "Mantener Ottersend abierto",
    "Si cierra Ottersend, dejará de compartir archivos.\n\n¿Quiere seguir compartiendo archivos?",
    "Sí",
    "No",
    "Descarga completada",
    "Alguien descargó {name}.",
    "Descarga dañada",
    "Una descarga de {name} llegó dañada; el navegador del destinatario no la guardó.",
    "Descarga interrumpida",
    "Una descarga de {name} terminó antes de que el archivo estuviera completo.",
};

// A table given too few strings still compiles, and its remaining slots are empty views. Looking
// for an empty view therefore finds the gap: with 16 texts and 15 strings, slot 15 is empty and
// the result is false.
constexpr bool Complete(const Texts& texts) {
  return std::none_of(texts.begin(), texts.end(), [](std::string_view t) { return t.empty(); });
}
// A further language has to be named here as well as in kAll, or its gaps go unnoticed.
static_assert(Complete(kEnglish) && Complete(kGerman) && Complete(kFrench) && Complete(kSpanish),
              "every language has every text");

// English has to stay first, since the constructor takes entry 0 as its fallback. Tags are in
// lower case because they are compared with a lowered subtag.
const std::array<std::pair<std::string_view, const Texts*>, 4> kAll = {{
    {"en", &kEnglish},
    {"de", &kGerman},
    {"fr", &kFrench},
    {"es", &kSpanish},
}};

}  // namespace

// Starts out as English, so an empty or unknown tag needs no handling of its own.
Catalog::Catalog(std::string_view language) : language_(kAll[0].first), texts_(kAll[0].second) {
  // The primary subtag: "de" of "de-AT" and of "de_DE.UTF-8".
  std::string primary;
  for (char c : language) {
    // Stops at the first character that is not a letter: "de_DE.UTF-8" gives "de", and "C" gives
    // "c", which matches no table. The cast matters because isalpha is undefined for negative char
    // values.
    if (!std::isalpha(static_cast<unsigned char>(c))) break;
    primary += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (const auto& [tag, texts] : kAll) {
    if (tag == primary) {
      language_ = tag;
      texts_ = texts;
    }
  }
}

// Works in one pass from left to right and does not scan inserted values again, so a file called
// "{name}" comes out as it is. With name set to a.txt, "Someone downloaded {name}." becomes
// "Someone downloaded a.txt." The index is not checked, so kCount must not be passed.
std::string Catalog::Say(Text text, std::initializer_list<std::pair<std::string_view, std::string_view>> params) const {
  std::string_view pattern = (*texts_)[static_cast<std::size_t>(text)];
  std::string out;
  out.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] == '{') {
      size_t close = pattern.find('}', i);
      if (close != std::string_view::npos) {
        std::string_view name = pattern.substr(i + 1, close - i - 1);
        auto p = std::find_if(params.begin(), params.end(), [&](const auto& kv) { return kv.first == name; });
        if (p != params.end()) {
          out += p->second;
          i = close + 1;
          continue;
        }
      }
    }
    // Also reached for a brace without a partner or with a name not in params: the brace is copied
    // and the scan goes on just behind it, leaving the placeholder visible. Copying single bytes
    // keeps UTF-8 intact, as no byte of a multi-byte character equals a brace.
    out += pattern[i++];
  }
  return out;
}

const std::array<std::pair<std::string_view, const Texts*>, 4>& Catalog::All() { return kAll; }

}  // namespace ottersend::app
