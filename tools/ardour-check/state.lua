-- Save, close and reopen as a user does, with parameter changes at the moments that
-- used to be lost (run by run.sh through ardour7-lua, one step per run):
--   create  a session with a stereo track and the plug-in; "Volume" set right after
--           adding it and saved at once (snapshot "added"), then the plug-in
--           deactivated and "Orientation" set while no block runs; saved at once (still
--           deactivated), closed.
--   reload  the session reopened; "Mode" and "Contour" set right after loading; saved
--           at once (snapshot "loaded"), and again after half a second; closed.
--   verify  the session reopened; every parameter printed; closed.
--   rolled  a new session with a stereo track and the plug-in; the transport rolls;
--           QVL_WAIT_MS later "Volume" is set to QVL_VOLUME and the session saved at
--           once (snapshot "rolled"; "CHECK save-us" says how long the save took), and
--           again half a second later; closed.
-- Each step prints CHECK lines: "CHECK param <name> <value>" as Ardour reads the
-- plug-in's parameters. QVL_PERIOD sets the period (256 unless given).
local dir, name = os.getenv("QVL_SESSION_DIR"), os.getenv("QVL_SESSION_NAME")
local step = os.getenv("QVL_STEP")
local plugin_name = os.getenv("QVL_PLUGIN") or "Quenvale Zuzuzor"

local backend = AudioEngine:set_backend("None (Dummy)", "", "")
backend:set_device_name("Silence")
backend:set_sample_rate(48000)
backend:set_buffer_size(tonumber(os.getenv("QVL_PERIOD") or "256"))
assert(AudioEngine:start(false) == 0, "the dummy audio engine does not start")

local s
if step == "create" or step == "rolled" then
  s = create_session(dir, name, 48000)
else
  s = load_session(dir, name)
end
assert(s, "cannot open the session")

local function the_plugin()
  for r in Session:get_routes():iter() do
    local t = r:to_track()
    if not t:isnil() then
      local proc = r:nth_plugin(0)
      if not proc:isnil() then return proc end
    end
  end
end

-- The control-input number of each parameter, by name.
local function inputs_of(proc)
  local plug = proc:to_insert():plugin(0)
  local numbers, k = {}, 0
  for j = 0, plug:parameter_count() - 1 do
    if plug:parameter_is_control(j) and plug:parameter_is_input(j) then
      numbers[plug:parameter_label(j)] = k
      k = k + 1
    end
  end
  return numbers
end

local function set(proc, label, value)
  local n = inputs_of(proc)[label]
  assert(n, "no parameter " .. label)
  ARDOUR.LuaAPI.set_processor_param(proc, n, value)
end

local function print_params(proc)
  for label, n in pairs(inputs_of(proc)) do
    local v = ARDOUR.LuaAPI.get_processor_param(proc, n, true)
    print(string.format("CHECK param %s %.4f", label, v))
  end
end

-- Saves the session, or with a name a snapshot of it beside the session file.
local function save(snapshot)
  Session:save_state(snapshot or "", false, false, false, false, false)
end

-- With QVL_ROLL=1 the transport plays through each step: the plug-in is then
-- deactivated during playback, and the values set after loading reach it with the
-- blocks, as Ardour hands them over while it plays.
local rolling = os.getenv("QVL_ROLL") == "1"
local function roll(wait)
  if not rolling then return end
  Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
  for _ = 1, wait and 100 or 0 do
    if Session:transport_rolling() then break end
    ARDOUR.LuaAPI.usleep(10000)
  end
end

-- A stereo track with the plug-in on it, in the new session.
local function add_track_with_plugin()
  local tl = Session:new_audio_track(2, 2, nil, 1, "Check",
    ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false)
  local track
  for t in tl:iter() do track = t end
  assert(track, "no track")
  local proc = ARDOUR.LuaAPI.new_plugin(Session, plugin_name, ARDOUR.PluginType.VST3, "")
  assert(not proc:isnil(), "plug-in not found: " .. plugin_name)
  assert(track:add_processor_by_index(proc, 0, nil, true) == 0, "cannot add the plug-in")
  return proc
end

if step == "create" then
  local proc = add_track_with_plugin()
  set(proc, "Volume", tonumber(os.getenv("QVL_VOLUME")))
  save("added")
  roll(true)
  ARDOUR.LuaAPI.usleep(500000)
  proc:deactivate()
  ARDOUR.LuaAPI.usleep(300000)
  set(proc, "Orientation", tonumber(os.getenv("QVL_ORIENTATION")))
  save()
  print_params(proc)
  if rolling then print("CHECK rolling " .. tostring(Session:transport_rolling())) end
elseif step == "reload" then
  local proc = the_plugin()
  assert(proc, "no plug-in in the session")
  roll(false)
  set(proc, "Mode", tonumber(os.getenv("QVL_MODE")))
  set(proc, "Contour", tonumber(os.getenv("QVL_CONTOUR")))
  save("loaded")
  ARDOUR.LuaAPI.usleep(500000)
  save()
  print_params(proc)
  if rolling then print("CHECK rolling " .. tostring(Session:transport_rolling())) end
elseif step == "rolled" then
  local proc = add_track_with_plugin()
  rolling = true
  roll(true)
  ARDOUR.LuaAPI.usleep(tonumber(os.getenv("QVL_WAIT_MS") or "300") * 1000)
  print("CHECK rolling " .. tostring(Session:transport_rolling()))
  set(proc, "Volume", tonumber(os.getenv("QVL_VOLUME")))
  local t0 = ARDOUR.LuaAPI.monotonic_time()
  save("rolled")
  print(string.format("CHECK save-us %d", ARDOUR.LuaAPI.monotonic_time() - t0))
  ARDOUR.LuaAPI.usleep(500000)
  save()
  print_params(proc)
else
  local proc = the_plugin()
  assert(proc, "no plug-in in the session")
  ARDOUR.LuaAPI.usleep(500000)
  print_params(proc)
end
print("CHECK done " .. step)
close_session()
