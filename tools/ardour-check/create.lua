-- Headless Ardour session for the plug-in check (run by run.sh through ardour7-lua):
-- an N-channel audio track with the plug-in on it and a recorded region of the
-- given length, whose sources run.sh then fills with the test signal.
local dir, name = os.getenv("QVL_SESSION_DIR"), os.getenv("QVL_SESSION_NAME")
local channels = tonumber(os.getenv("QVL_CHANNELS"))
local seconds = tonumber(os.getenv("QVL_SECONDS"))
local plugin_name = os.getenv("QVL_PLUGIN") or "Quenvale Zuzuzor"
local plugin_type = os.getenv("QVL_PLUGIN_TYPE") == "Lua" and ARDOUR.PluginType.Lua or ARDOUR.PluginType.VST3

local backend = AudioEngine:set_backend("None (Dummy)", "", "")
backend:set_device_name("Silence")
backend:set_sample_rate(48000)
backend:set_buffer_size(1024)
assert(AudioEngine:start(false) == 0, "the dummy audio engine does not start")
local s = create_session(dir, name, 48000)
assert(s, "cannot create the session")

local tl = Session:new_audio_track(channels, 2, nil, 1, "Check",
  ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false)
local track
for t in tl:iter() do track = t end
assert(track, "no track")

-- The track's outputs start as wide as its input; with strict I/O (the add-track
-- dialog's default) Ardour refuses to take them down to the plug-in's two ears, so
-- the check turns it off, as a user must (QVL_STRICT_IO=1 keeps it on).
track:set_strict_io(os.getenv("QVL_STRICT_IO") == "1")
local proc = ARDOUR.LuaAPI.new_plugin(Session, plugin_name, plugin_type, "")
assert(not proc:isnil(), "plug-in not found: " .. plugin_name)
assert(track:add_processor_by_index(proc, 0, nil, true) == 0, "cannot add the plug-in")
-- Two ears out: the track's outputs beyond the plug-in's two go (the first two stay
-- connected to the master bus), as a user sets the output button to stereo.
local out = track:output()
while out:n_ports():n_audio() > 2 do
  assert(out:remove_port(out:audio(out:n_ports():n_audio() - 1), nil) == 0, "cannot remove an output")
end
print(string.format("CHECK track-inputs=%d track-outputs=%d strict-io=%s",
  track:n_inputs():n_audio(), track:n_outputs():n_audio(), tostring(track:strict_io())))

-- Record `seconds` of (silent) input: the region and its N sources are what an import
-- would make.
track:rec_enable_control():set_value(1, PBD.GroupControlDisposition.NoGroup)
Session:maybe_enable_record(false)
Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep(math.floor((seconds + 0.3) * 1e6))
Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
local waited = 0
while Session:transport_rolling() and waited < 100 do ARDOUR.LuaAPI.usleep(100000); waited = waited + 1 end
ARDOUR.LuaAPI.usleep(1000000)
track:rec_enable_control():set_value(0, PBD.GroupControlDisposition.NoGroup)
Session:disable_record(false, false)
Session:save_state("", false, false, false, false, false)
print("CHECK recorded")
close_session()
