#pragma once
// The opt-in diagnostic log: an HTML file of styled rows, "log.html" in the per-user
// data folder. Logging is on only when that file already exists when the module is
// loaded; nothing ever creates it. Never called on the audio thread.
#include <juce_core/juce_core.h>

namespace VX {

juce::String getVersionCode(); // "1.0.0.5"
juce::File getAppDataFolder(); // <user application data>/KAVRO/com.velmarch.qvlmonitor
juce::File getLogFile();       // getAppDataFolder()/log.html

class HtmlLog {
public:
    // Decides once, from the file as it is now, whether this log writes.
    explicit HtmlLog(juce::File file);

    bool isEnabled() const noexcept { return enabled; }
    const juce::File& getFile() const noexcept { return file; }

    // Once the file holds this many bytes, it becomes the previous file and a new
    // one is started.
    static constexpr juce::int64 maxBytes = 2 * 1024 * 1024;
    juce::File getPreviousFile() const; // "log.1.html" beside "log.html"

    // Empties the file (when logging is on).
    void clear();
    // The three header rows a new processor adds to the file (appended: several
    // processors share one file).
    void writeHeader(const juce::String& hostDescription);
    // Appends one row; every text is HTML-escaped. Types: 0 plain, 2 error, 4 UI,
    // 6 TOVIK, 7 prepare; an empty category shows the milliseconds since load.
    void write(const juce::String& message, int type, const juce::String& category);

    // The module's log, decided at module load.
    static HtmlLog& global();

private:
    void rotateIfFull();

    juce::File file;
    bool enabled = false;
    juce::int64 loadTime = 0;
    juce::CriticalSection writeLock;
};

// The module's log functions.
bool isLogEnabled();
void clearLog();
void writeLogEntry(const juce::String& message, int type, const juce::String& category);

} // namespace VX
