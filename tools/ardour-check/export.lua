-- Loads the check session at a given period size on the dummy backend and exports
-- the session range from the master bus (run by run.sh through ardour7-lua).
local dir, name = os.getenv("QVL_SESSION_DIR"), os.getenv("QVL_SESSION_NAME")
local period = tonumber(os.getenv("QVL_PERIOD"))
local out_dir, out_name = os.getenv("QVL_EXPORT_DIR"), os.getenv("QVL_EXPORT_NAME")

local backend = AudioEngine:set_backend("None (Dummy)", "", "")
backend:set_device_name("Silence")
backend:set_sample_rate(48000)
backend:set_buffer_size(period)
assert(AudioEngine:start(false) == 0, "the dummy audio engine does not start")
local s = load_session(dir, name)
assert(s, "cannot load the session")
print(string.format("CHECK period=%d", backend:buffer_size()))

for r in Session:get_routes():iter() do
  local t = r:to_track()
  if not t:isnil() then
    local proc = r:nth_plugin(0)
    local pi = proc:isnil() and nil or proc:to_insert()
    print(string.format("CHECK route=%s inputs=%d outputs=%d plugin=%s plugin-latency=%d route-latency=%d",
      r:name(), r:n_inputs():n_audio(), r:n_outputs():n_audio(),
      pi and pi:name() or "none", proc:isnil() and -1 or proc:signal_latency(), r:signal_latency()))
    if pi then
      print(string.format("CHECK plugin-in=%d plugin-out=%d", pi:input_streams():n_audio(), pi:output_streams():n_audio()))
    end
  end
end

local e = Session:simple_export()
e:set_name(out_name)
e:set_folder(out_dir)
local loc = Session:locations():session_range_location()
e:set_range(loc:start():samples(), loc:_end():samples())
assert(e:set_preset("4d2b7f0e-6c1a-4d8e-9a51-0b7c3e2f9a11"), "no float WAV export preset")
assert(e:check_outputs(), "nothing to export")
assert(e:run_export(), "export failed")
print("CHECK exported")
close_session()
