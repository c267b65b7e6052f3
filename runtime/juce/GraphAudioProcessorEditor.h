/*
 * Declares the three kinds of row and the editor that collects them in one panel. Parameter and
 * preset rows work on the processor directly, while a data-ref row knows only its id and a
 * callback, which leaves file handling to the editor. The panel owns the rows, so the editor's
 * pointers to them hold only until the panel is cleared.
 */
#pragma once
// The adapter's generic editor: one slider row per host parameter, one row per
// external data ref with a file-load button, and a preset chooser.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <map>
#include <memory>

#include "runtime/CoreObject.h"
#include "runtime/Events.h"

namespace GRAPH {

class JuceAudioProcessor;

// One parameter's row, joining two threads: the listener side only sets a flag, and the timer side
// reads it on the message thread and updates the slider.
class ProcessorParameterPropertyComp : public juce::PropertyComponent,
                                       private juce::AudioProcessorListener,
                                       private juce::Timer {
public:
    ProcessorParameterPropertyComp(const juce::String& name, juce::AudioProcessor& processor, int parameterIndex);
    ~ProcessorParameterPropertyComp() override;

    void refresh() override;
    // Only asks for a refresh; the row's timer does it at its next tick, at most about 250 ms
    // later.
    void markChanged() noexcept { _paramHasChanged = true; }

    // Works on the normalised 0..1 value whatever the parameter's own range.
    class ParamSlider : public juce::Slider {
    public:
        ParamSlider(juce::AudioProcessor& processor, int parameterIndex);
        void valueChanged() override;
        juce::String getTextFromValue(double) override;

    private:
        // Looked up by index at each use; null when the processor has no parameter there.
        juce::AudioProcessorParameter* parameter() const;
        juce::AudioProcessor& _owner;
        const int _index;
    };

private:
    void audioProcessorParameterChanged(juce::AudioProcessor*, int parameterIndex, float) override;
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
    void timerCallback() override;

    juce::AudioProcessor& _owner;
    const int _index;
    // Atomic because it may be set on the audio thread and is read on the message thread.
    std::atomic<bool> _paramHasChanged{false};
    ParamSlider _slider;
};

class PresetPropertyComp : public juce::PropertyComponent, private juce::ComboBox::Listener {
public:
    explicit PresetPropertyComp(juce::AudioProcessor& processor);
    ~PresetPropertyComp() override;
    void refresh() override {}
    juce::ComboBox& getComboBox() noexcept { return _comboBox; }

private:
    void comboBoxChanged(juce::ComboBox*) override;
    juce::AudioProcessor& _owner;
    juce::ComboBox _comboBox{"Presets"};
};

class DataRefPropertyComp : public juce::PropertyComponent, private juce::Button::Listener {
public:
    using LoadRequest = std::function<void(const juce::String& id)>;
    DataRefPropertyComp(const juce::String& dataRefId, const juce::String& fileName, LoadRequest onLoad);
    ~DataRefPropertyComp() override;
    void refresh() override {}
    void resized() override;
    // Changes the shown text only and loads nothing.
    void setFileName(const juce::String& name) { _label.setText(name, juce::dontSendNotification); }
    juce::String getFileName() const { return _label.getText(); }

private:
    void buttonClicked(juce::Button*) override;
    const juce::String _id;
    juce::Label _label;
    juce::TextButton _button{"load"};
    // May be empty, in which case the button does nothing.
    LoadRequest _onLoad;
};

// Has two inlets to the message thread: async updates for engine events and posted messages for
// data-ref names. Both may fire after a change that the editor did not make itself.
class GraphAudioProcessorEditor : public juce::AudioProcessorEditor,
                                  public juce::AsyncUpdater,
                                  public EventHandler,
                                  public juce::MessageListener {
public:
    GraphAudioProcessorEditor(JuceAudioProcessor& processor, CoreObject& core);
    ~GraphAudioProcessorEditor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

    // Engine events of the editor's own parameter interface.
    void eventsAvailable() override { triggerAsyncUpdate(); }
    void handleAsyncUpdate() override;
    void handleParameterEvent(const ParameterEvent&) override;
    void handlePresetEvent(const PresetEvent& event) override;
    void handleMessage(const juce::Message& message) override;

    int getNumParameterRows() const noexcept { return static_cast<int>(_parameterRows.size()); }
    // Null for an unknown id.
    DataRefPropertyComp* getDataRefRow(const juce::String& id) const;
    // Null when no program has a name.
    PresetPropertyComp* getPresetRow() const noexcept { return _presetRow; }

private:
    void chooseFileFor(const juce::String& dataRefId);
    void markAllChanged();

    JuceAudioProcessor& _processor;
    CoreObject& _core;
    juce::PropertyPanel _panel;
    // Created with this editor as its handler, so the destructor releases it while the editor's
    // members still exist.
    ParameterEventInterfaceUniquePtr _parameterInterface;
    std::vector<ProcessorParameterPropertyComp*> _parameterRows; // owned by the panel
    std::map<juce::String, DataRefPropertyComp*> _dataRefRows;   // owned by the panel
    PresetPropertyComp* _presetRow = nullptr;                    // owned by the panel
    std::unique_ptr<juce::FileChooser> _fileChooser;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(GraphAudioProcessorEditor)
};

} // namespace GRAPH
