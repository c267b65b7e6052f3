/*
 * Appends styled, escaped HTML rows to a log file, provided that file existed when the log object
 * was constructed. The free functions at the end share one instance built from getLogFile(). A row
 * is composed before writeLock is taken; under the lock the file is rotated if full, opened,
 * appended to and closed again, so no handle stays open between rows. The lock orders the threads
 * using one object, not other processes.
 */
#include "plugin/HtmlLog.h"

namespace VX {
namespace {

juce::String escapeHtml(const juce::String& text)
{
    juce::String out;
    out.preallocateBytes(text.getNumBytesAsUTF8() + 16);
    // Steps by whole characters rather than bytes, so text outside ASCII passes through intact.
    for (auto p = text.getCharPointer(); !p.isEmpty(); ++p) {
        const auto c = *p;
        switch (c) {
        case '&': out << "&amp;"; break;
        case '<': out << "&lt;"; break;
        case '>': out << "&gt;"; break;
        case '"': out << "&quot;"; break;
        // Needed because write() puts the category inside a title attribute delimited by single
        // quotes.
        case '\'': out << "&#39;"; break;
        default: out += juce::String::charToString(c); break;
        }
    }
    return out;
}

const char* messageStyle(int type)
{
    switch (type) {
    case 0: return "color: rgb(0, 0, 0);";
    case 2: return "color: rgb(255, 0, 0); font-weight: bold;";
    case 4: return "color: rgb(0, 150, 100);";
    case 6: return "color: rgb(255, 50, 00);";
    case 7: return "color: rgb(230, 0, 0);";
    default: return "opacity: 0.66;";
    }
}

// Decided when the module is loaded.
[[maybe_unused]] const bool logDecidedAtLoad = (HtmlLog::global(), true);

} // namespace

juce::String getVersionCode() { return juce::String("1.0.0") + "." + "5"; }

juce::File getAppDataFolder()
{
    const auto base = juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory);
    // Without a data folder the result is an empty File, which getLogFile() passes on and the
    // constructor turns into a disabled log.
    if (base == juce::File())
        return {};
    return base.getChildFile("KAVRO").getChildFile("com.velmarch.qvlmonitor");
}

juce::File getLogFile()
{
    const auto folder = getAppDataFolder();
    return folder == juce::File() ? juce::File() : folder.getChildFile("log.html");
}

// The file member is declared before enabled and so is initialised first: the test reads the
// member, not the moved-from parameter. The decision then holds for the object's lifetime.
HtmlLog::HtmlLog(juce::File f)
    : file(std::move(f)), enabled(file != juce::File() && file.existsAsFile()),
      loadTime(juce::Time::currentTimeMillis())
{
}

HtmlLog& HtmlLog::global()
{
    static HtmlLog log(getLogFile());
    return log;
}

void HtmlLog::clear()
{
    if (!enabled)
        return;
    const juce::ScopedLock sl(writeLock);
    juce::FileOutputStream out(file, 16384);
    if (out.openedOk()) {
        // JUCE opens an existing file positioned at its end, and truncate() cuts at the current
        // position, so without the move to 0 nothing would be removed.
        out.setPosition(0);
        out.truncate();
    }
}

void HtmlLog::writeHeader(const juce::String& hostDescription)
{
    if (!enabled)
        return;
    // Appended: several processors (in one host or several) share the file, and none
    // may wipe the others' rows. The file is kept short by rotation instead.
    write(juce::Time::getCurrentTime().toISO8601(true), 0, {});
    write("Quenvale ZUZUZOR v" + getVersionCode(), 0, {});
    write(hostDescription + " on " + juce::SystemStats::getOperatingSystemName() + " x64", 0, {});
}

void HtmlLog::write(const juce::String& message, int type, const juce::String& categoryIn)
{
    if (!enabled)
        return;
    const juce::String rowStyle = "font-size: 11px; font-family: sans-serif;";
    const juce::String style = messageStyle(type);
    juce::String category = categoryIn;
    if (category.isEmpty() && type == 4)
        category = "UI";
    if (category.isEmpty() && type == 6)
        category = "TOVIK";
    juce::String categoryStyle = style;
    if (category.isEmpty()) {
        categoryStyle = "opacity: 0.33; text-align: right;";
        // With loadTime 1000 and the clock at 3500, the row is labelled "2500", faint and
        // right-aligned whatever the message's own style.
        category = juce::String(juce::Time::currentTimeMillis() - loadTime);
    }
    // Used twice: as the visible text, which is cut to 8em, and as the tooltip that shows it in
    // full.
    const auto cat = escapeHtml(category);
    const juce::String row = "<div style='display:flex; flex-direction: row; " + rowStyle +
                             "'><div style='width: 8em; overflow: hidden; text-overflow: ellipsis; white-space: "
                             "nowrap; padding-right: 1em; " +
                             categoryStyle + "' title='" + cat + "'>" + cat + "</div><div style='" + style + "'>" +
                             escapeHtml(message) + "</div></div>\r\n";

    const juce::ScopedLock sl(writeLock);
    // Must come before the stream is opened, since it moves the file. The size is checked without
    // the new row, so a file of 2097151 bytes still takes one more and is rotated by the next
    // write.
    rotateIfFull();
    juce::FileOutputStream out(file, 16384);
    if (!out.openedOk())
        return;
    out.writeText(row, false, false, nullptr);
    out.flush();
}

juce::File HtmlLog::getPreviousFile() const
{
    return file.getSiblingFile(file.getFileNameWithoutExtension() + ".1" + file.getFileExtension());
}

void HtmlLog::rotateIfFull()
{
    // The full file becomes the previous one (replacing an older previous file) and
    // rows go on in a new, empty file.
    if (file.getSize() < maxBytes)
        return;
    const auto previous = getPreviousFile();
    // If the move fails, rows go on in the full file and each later write tries again.
    if (!file.moveFileTo(previous))
        return;
    file.create();
}

bool isLogEnabled() { return HtmlLog::global().isEnabled(); }
void clearLog() { HtmlLog::global().clear(); }
void writeLogEntry(const juce::String& message, int type, const juce::String& category)
{
    HtmlLog::global().write(message, type, category);
}

} // namespace VX
