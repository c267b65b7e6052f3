-- The session for editors.sh (run through ardour7-lua), one step per run:
--   create  a new session with two stereo tracks, "One" and "Two", each with the
--           plug-in on it; saved and closed.
--   read    the session reopened; each track's plug-in parameters printed as Ardour
--           holds them (its controls, after the plug-in took its saved state); closed.
-- Prints "CHECK <track> <parameter> <value>" for every parameter of each plug-in.
local dir, name = os.getenv("QVL_SESSION_DIR"), os.getenv("QVL_SESSION_NAME")
local step = os.getenv("QVL_STEP")
local plugin_name = os.getenv("QVL_PLUGIN") or "Quenvale Zuzuzor"

local backend = AudioEngine:set_backend("None (Dummy)", "", "")
backend:set_device_name("Silence")
backend:set_sample_rate(48000)
backend:set_buffer_size(1024)
assert(AudioEngine:start(false) == 0, "the dummy audio engine does not start")

local s
if step == "create" then
  s = create_session(dir, name, 48000)
else
  s = load_session(dir, name)
end
assert(s, "cannot open the session")

local function print_params(track, proc)
  local plug = proc:to_insert():plugin(0)
  local k = 0
  for j = 0, plug:parameter_count() - 1 do
    if plug:parameter_is_control(j) and plug:parameter_is_input(j) then
      print(string.format("CHECK %s %s %.4f", track, plug:parameter_label(j),
        ARDOUR.LuaAPI.get_processor_param(proc, k, true)))
      k = k + 1
    end
  end
end

if step == "create" then
  for _, track_name in ipairs({ "One", "Two" }) do
    local tl = Session:new_audio_track(2, 2, nil, 1, track_name,
      ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false)
    local track
    for t in tl:iter() do track = t end
    assert(track, "no track")
    local proc = ARDOUR.LuaAPI.new_plugin(Session, plugin_name, ARDOUR.PluginType.VST3, "")
    assert(not proc:isnil(), "plug-in not found: " .. plugin_name)
    assert(track:add_processor_by_index(proc, 0, nil, true) == 0, "cannot add the plug-in")
    print_params(track_name, proc)
  end
  Session:save_state("", false, false, false, false, false)
else
  ARDOUR.LuaAPI.usleep(500000)
  for r in Session:get_routes():iter() do
    local proc = r:nth_plugin(0)
    if not r:to_track():isnil() and not proc:isnil() then print_params(r:name(), proc) end
  end
end
print("CHECK done " .. step)
close_session()
