/*
 * Turns a processor's host parameters, external data refs and named programs into rows of one
 * property panel. A slider writes to its parameter inside a change gesture; a change made
 * elsewhere only sets a flag on the row, which the row's timer polls. Engine events reach the same
 * flag by another path: an async update drains them on the message thread and the handlers mark
 * every row. A load button calls back into the editor, which opens a file chooser and passes the
 * path to the processor; the label follows later, when a message brings the new name.
 */
#include "runtime/juce/GraphAudioProcessorEditor.h"

#include "runtime/juce/JuceAudioProcessor.h"

namespace GRAPH {

namespace {
constexpr int kRowHeight = 25;
}

// ---------------------------------------------------------------------------
// Parameter row

ProcessorParameterPropertyComp::ParamSlider::ParamSlider(juce::AudioProcessor& processor, int parameterIndex)
    : _owner(processor), _index(parameterIndex)
{
    // JUCE reports the largest int for a parameter without steps, so that value gets a continuous
    // slider. With 5 steps the interval is 1 / 4, giving stops at 0, 0.25, 0.5, 0.75 and 1.
    const int steps = parameter() != nullptr ? parameter()->getNumSteps() : 0;
    if (steps > 1 && steps < std::numeric_limits<int>::max())
        setRange(0.0, 1.0, 1.0 / (steps - 1));
    else
        setRange(0.0, 1.0);
    setSliderStyle(juce::Slider::LinearBar);
    setTextBoxIsEditable(false);
    setScrollWheelEnabled(true);
}

juce::AudioProcessorParameter* ProcessorParameterPropertyComp::ParamSlider::parameter() const
{
    const auto& params = _owner.getParameters();
    return juce::isPositiveAndBelow(_index, params.size()) ? params[_index] : nullptr;
}

void ProcessorParameterPropertyComp::ParamSlider::valueChanged()
{
    auto* p = parameter();
    if (p == nullptr)
        return;
    const auto newValue = static_cast<float>(getValue());
    // The comparison is made in float, the parameter's own type, so a slider move that ends on the
    // present value opens no gesture and notifies nobody.
    if (newValue != p->getValue()) {
        p->beginChangeGesture();
        p->setValueNotifyingHost(newValue);
        p->endChangeGesture();
    }
}

// Ignores the slider's number and asks the parameter for its text, so the row shows patcher units
// rather than 0..1.
juce::String ProcessorParameterPropertyComp::ParamSlider::getTextFromValue(double)
{
    auto* p = parameter();
    if (p == nullptr)
        return {};
    return p->getCurrentValueAsText() + " " + p->getLabel().trimEnd();
}

ProcessorParameterPropertyComp::ProcessorParameterPropertyComp(const juce::String& name,
                                                               juce::AudioProcessor& processor, int parameterIndex)
    : juce::PropertyComponent(name, kRowHeight), _owner(processor), _index(parameterIndex),
      _slider(processor, parameterIndex)
{
    startTimer(100);
    // The base class's resized() lays out the first child, so the slider needs no layout code
    // here.
    addAndMakeVisible(_slider);
    _owner.addListener(this);
}

ProcessorParameterPropertyComp::~ProcessorParameterPropertyComp() { _owner.removeListener(this); }

void ProcessorParameterPropertyComp::refresh()
{
    // Cleared before the value is read: a change that arrives during the refresh sets the flag
    // again and is picked up at the next tick.
    _paramHasChanged = false;
    const auto& params = _owner.getParameters();
    if (!juce::isPositiveAndBelow(_index, params.size()))
        return;
    // While the user drags the thumb the slider is ahead of the parameter, so it is not moved.
    // Otherwise it is set without notification, which keeps valueChanged() from writing the value
    // back.
    if (_slider.getThumbBeingDragged() == -1)
        _slider.setValue(params[_index]->getValue(), juce::dontSendNotification);
    _slider.updateText();
}

// Hosts may change parameters from the audio thread, so this touches no component and leaves the
// redraw to the timer.
void ProcessorParameterPropertyComp::audioProcessorParameterChanged(juce::AudioProcessor*, int parameterIndex, float)
{
    if (parameterIndex == _index)
        _paramHasChanged = true;
}

void ProcessorParameterPropertyComp::timerCallback()
{
    if (_paramHasChanged) {
        refresh();
        startTimer(20);
    } else {
        // Polling slows down while nothing happens: after a change the ticks come at 20 ms, then
        // 30, 40 and so on up to 250.
        startTimer(juce::jmin(250, getTimerInterval() + 10));
    }
}

// ---------------------------------------------------------------------------
// Preset row

PresetPropertyComp::PresetPropertyComp(juce::AudioProcessor& processor)
    : juce::PropertyComponent("Preset", kRowHeight), _owner(processor)
{
    // Ids are the program number plus one because a combo box uses 0 for no selection. Unnamed
    // programs are left out without shifting the rest: program 2 keeps id 3 even if program 1 has
    // no name.
    for (int i = 0; i < _owner.getNumPrograms(); ++i) {
        const auto name = _owner.getProgramName(i);
        if (name.isNotEmpty())
            _comboBox.addItem(name, i + 1);
    }
    _comboBox.addListener(this);
    addAndMakeVisible(_comboBox);
}

PresetPropertyComp::~PresetPropertyComp() { _comboBox.removeListener(this); }

void PresetPropertyComp::comboBoxChanged(juce::ComboBox*)
{
    const int id = _comboBox.getSelectedId();
    if (id > 0)
        _owner.setCurrentProgram(id - 1);
}

// ---------------------------------------------------------------------------
// Data-ref row

DataRefPropertyComp::DataRefPropertyComp(const juce::String& dataRefId, const juce::String& fileName,
                                         LoadRequest onLoad)
    : juce::PropertyComponent(dataRefId, kRowHeight), _id(dataRefId), _onLoad(std::move(onLoad))
{
    _label.setText(fileName, juce::dontSendNotification);
    _button.addListener(this);
    addAndMakeVisible(_label);
    addAndMakeVisible(_button);
}

DataRefPropertyComp::~DataRefPropertyComp() { _button.removeListener(this); }

void DataRefPropertyComp::resized()
{
    auto area = getLocalBounds();
    // The left half is left free for the property name. In a row 400 wide the other 200 are split
    // 2 to 0.5, so 160 for the label and 40 for the button.
    area.removeFromLeft(area.getWidth() / 2);
    juce::FlexBox box;
    box.items.add(juce::FlexItem(_label).withFlex(2.0f));
    box.items.add(juce::FlexItem(_button).withFlex(0.5f));
    box.performLayout(area);
}

void DataRefPropertyComp::buttonClicked(juce::Button*)
{
    if (_onLoad)
        _onLoad(_id);
}

// ---------------------------------------------------------------------------
// Editor

GraphAudioProcessorEditor::GraphAudioProcessorEditor(JuceAudioProcessor& owner, CoreObject& core)
    : juce::AudioProcessorEditor(owner), _processor(owner), _core(core)
{
    // Events arriving while the rows are being built only trigger an async update, so no handler
    // runs on a half-filled list.
    _parameterInterface = _core.createParameterInterface(this);
    _processor.setDataRefListener(this);
    addAndMakeVisible(_panel);

    int totalHeight = 0;
    juce::Array<juce::PropertyComponent*> rows;
    const auto& params = _processor.getParameters();
    for (int i = 0; i < params.size(); ++i) {
        auto name = params[i]->getName(256);
        if (name.isEmpty())
            name = "Unnamed";
        auto* row = new ProcessorParameterPropertyComp(name, _processor, i);
        _parameterRows.push_back(row);
        rows.add(row);
        totalHeight += row->getPreferredHeight();
    }
    _panel.addProperties(rows);

    for (Index i = 0; i < _core.getNumExternalDataRefs(); ++i) {
        const auto id = juce::String::fromUTF8(_core.getExternalDataId(i));
        auto* row = new DataRefPropertyComp(id, _processor.getDataRefFileName(id),
                                            [this](const juce::String& dataRefId) { chooseFileFor(dataRefId); });
        // If an id occurs twice, the panel shows both rows but the map finds the later one.
        _dataRefRows[id] = row;
        _panel.addProperties({row});
        totalHeight += row->getPreferredHeight();
    }

    bool anyProgramName = false;
    for (int i = 0; i < _processor.getNumPrograms() && !anyProgramName; ++i)
        anyProgramName = _processor.getProgramName(i).isNotEmpty();
    if (anyProgramName) {
        _presetRow = new PresetPropertyComp(_processor);
        _panel.addProperties({_presetRow});
        totalHeight += _presetRow->getPreferredHeight();
    }

    // Setting the size calls resized(), which lays out the panel. Three rows of 25 give a height
    // of 75; twenty would need 500, so the height stops at 400 and the panel scrolls.
    setSize(400, juce::jlimit(25, 400, totalHeight));
}

GraphAudioProcessorEditor::~GraphAudioProcessorEditor()
{
    cancelPendingUpdate();
    _fileChooser.reset();
    // This deletes the rows, whose destructors unregister them from the processor; the raw
    // pointers below are dropped straight after.
    _panel.clear();
    _parameterRows.clear();
    _dataRefRows.clear();
    _presetRow = nullptr;
    _parameterInterface.reset();
    _processor.setDataRefListener(nullptr);
}

void GraphAudioProcessorEditor::paint(juce::Graphics& g) { g.fillAll(juce::Colours::white); }

void GraphAudioProcessorEditor::resized() { _panel.setBounds(getLocalBounds()); }

void GraphAudioProcessorEditor::handleAsyncUpdate()
{
    if (_parameterInterface)
        _parameterInterface->drainEvents();
}

void GraphAudioProcessorEditor::markAllChanged()
{
    for (auto* row : _parameterRows)
        row->markChanged();
}

// Marks every row because rows count host parameters, which leave out invisible patcher ones, so
// the event's index need not match a row.
void GraphAudioProcessorEditor::handleParameterEvent(const ParameterEvent&) { markAllChanged(); }

void GraphAudioProcessorEditor::handlePresetEvent(const PresetEvent& event)
{
    if (event.type == PresetTouched)
        markAllChanged();
}

void GraphAudioProcessorEditor::handleMessage(const juce::Message& message)
{
    // Other message types and ids without a row are ignored.
    if (auto* updated = dynamic_cast<const DataRefUpdatedMessage*>(&message))
        if (auto* row = getDataRefRow(updated->dataRefId))
            row->setFileName(updated->fileName);
}

DataRefPropertyComp* GraphAudioProcessorEditor::getDataRefRow(const juce::String& id) const
{
    auto it = _dataRefRows.find(id);
    return it == _dataRefRows.end() ? nullptr : it->second;
}

void GraphAudioProcessorEditor::chooseFileFor(const juce::String& dataRefId)
{
    // Held in a member because launchAsync() returns while the dialog is still open, and
    // destroying the chooser would end it.
    _fileChooser = std::make_unique<juce::FileChooser>("Select an audio file to load..");
    const auto chooserFlags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles;
    // Becomes null when the editor is deleted, so a late callback does nothing.
    juce::Component::SafePointer<GraphAudioProcessorEditor> safe(this);
    _fileChooser->launchAsync(chooserFlags, [safe, dataRefId](const juce::FileChooser& chooser) {
        if (safe == nullptr)
            return;
        // A cancelled dialog gives an empty path, which the next test filters out.
        const auto file = chooser.getResult();
        if (file.getFullPathName().isNotEmpty() && file.existsAsFile())
            safe->_processor.loadDataRefFile(dataRefId, file.getFullPathName());
    });
}

} // namespace GRAPH
