#pragma once
// What each command takes, as --help shows it.
namespace qvlhost {

extern const char* const infoUsage;
extern const char* const renderUsage;
extern const char* const generateUsage;
extern const char* const editorUsage;
extern const char* const watchUsage;
extern const char* const toolUsage;

// --help: what the command takes, on the standard output; exit 0.
int printUsage(const char* usage);

} // namespace qvlhost
