#pragma once
// The editor in a host's top-level window.
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <string>
#include <vector>

namespace qvlhost {

// Every key that reaches the host's window, as the host sees it (whichever of its
// components has the focus: the framework's plug-in view takes every key).
struct KeyRecorder : juce::KeyListener {
    bool keyPressed(const juce::KeyPress& key, juce::Component*) override
    {
        keys.push_back(key.getTextDescription().toStdString());
        return true;
    }
    std::vector<std::string> keys;
};

// The editor in a top-level window that follows the editor's size: a normal window
// with a title bar, as a host's plug-in window is, which a window manager frames,
// places and gives the keyboard focus when it opens. Like a host's window, it takes
// files and text dropped on it (X drag and drop): what it is given is recorded.
struct EditorWindow : juce::Component,
                      juce::ComponentListener,
                      juce::FileDragAndDropTarget,
                      juce::TextDragAndDropTarget {
    explicit EditorWindow(juce::AudioProcessorEditor& e) : editor(e)
    {
        setOpaque(true);
        addAndMakeVisible(editor);
        editor.addComponentListener(this);
        editor.addKeyListener(&recorder);
        addKeyListener(&recorder);
        setBounds(0, 0, editor.getWidth(), editor.getHeight());
        addToDesktop(juce::ComponentPeer::windowHasTitleBar | juce::ComponentPeer::windowHasDropShadow |
                     juce::ComponentPeer::windowAppearsOnTaskbar);
        setVisible(true);
    }
    ~EditorWindow() override
    {
        editor.removeKeyListener(&recorder);
        editor.removeComponentListener(this);
    }

    void paint(juce::Graphics& g) override { g.fillAll(juce::Colours::black); }
    void componentMovedOrResized(juce::Component&, bool, bool wasResized) override
    {
        if (wasResized)
            setSize(editor.getWidth(), editor.getHeight());
    }

    bool isInterestedInFileDrag(const juce::StringArray&) override { return true; }
    void filesDropped(const juce::StringArray& files, int, int) override
    {
        drops.push_back("files: " + files.joinIntoString(" ").toStdString());
    }
    bool isInterestedInTextDrag(const juce::String&) override { return true; }
    void textDropped(const juce::String& text, int, int) override { drops.push_back("text: " + text.toStdString()); }

    juce::AudioProcessorEditor& editor;
    KeyRecorder recorder;
    std::vector<std::string> drops;
};

} // namespace qvlhost
