-- An automation step on the plug-in's "Volume" (run by run.sh through ardour7-lua):
-- loads the check session, writes the lane as a user draws a step (QVL_FROM until just
-- before sample QVL_AT, QVL_TO from QVL_AT on; normalised values), sets it to play back
-- (automation mode Play) and saves the session; export.lua then exports it.
local dir, name = os.getenv("QVL_SESSION_DIR"), os.getenv("QVL_SESSION_NAME")
local at = tonumber(os.getenv("QVL_AT"))
local from, to = tonumber(os.getenv("QVL_FROM")), tonumber(os.getenv("QVL_TO"))

local backend = AudioEngine:set_backend("None (Dummy)", "", "")
backend:set_device_name("Silence")
backend:set_sample_rate(48000)
backend:set_buffer_size(1024)
assert(AudioEngine:start(false) == 0, "the dummy audio engine does not start")
local s = load_session(dir, name)
assert(s, "cannot load the session")

local proc
for r in Session:get_routes():iter() do
  if not r:to_track():isnil() and not r:nth_plugin(0):isnil() then proc = r:nth_plugin(0) end
end
assert(proc, "no plug-in in the session")
local plug = proc:to_insert():plugin(0)
local n, k, port = nil, 0, nil
for j = 0, plug:parameter_count() - 1 do
  if plug:parameter_is_control(j) and plug:parameter_is_input(j) then
    if plug:parameter_label(j) == "Volume" then n, port = k, j end
    k = k + 1
  end
end
assert(n, "no Volume parameter")
local al, cl = ARDOUR.LuaAPI.plugin_automation(proc, n)
assert(not al:isnil(), "no automation list")
cl:clear_list()
-- The lane keeps musical time (ticks of about 12.5 samples at 120 bpm): the step
-- falls from the tick before the sample to the sample's.
cl:add(Temporal.timepos_t(0), from, false, false)
cl:add(Temporal.timepos_t(at - 13), from, false, false)
cl:add(Temporal.timepos_t(at), to, false, false)
local ac = proc:to_insert():to_automatable():automation_control(
  Evoral.Parameter(ARDOUR.AutomationType.PluginAutomation, 0, port), false)
assert(not ac:isnil(), "no automation control")
ac:set_automation_state(ARDOUR.AutoState.Play)
print(string.format("CHECK step at %d: lane %g before, %g after", at, cl:eval(Temporal.timepos_t(at - 100)),
  cl:eval(Temporal.timepos_t(at + 100))))

Session:save_state("", false, false, false, false, false)
close_session()
