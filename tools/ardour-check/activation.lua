-- The cost of an activation in Ardour (run by run.sh through ardour7-lua, one step per
-- run), as users meet it: Ardour activates a plug-in again on its audio thread after
-- every insert and every session load.
--   insert  a new session with a stereo track; the transport rolls; a second later the
--           plug-in (QVL_PLUGIN, of QVL_PLUGIN_TYPE: VST3, LV2 or Lua) is added while it
--           rolls; the session is saved and closed.
--   load    that session reopened; the transport rolls.
--   buffersize  a new session with a stereo track and the plug-in on it (no plug-in when
--           QVL_PLUGIN is "none"); the transport rolls; a second later the engine's buffer
--           size changes from QVL_PERIOD to each of QVL_SIZES in turn ("1024 64"), as
--           Ardour's audio setup does while it plays, each watched for 3 s: "CHECK size
--           <n> call-ms <ms>", how long the engine's call took, and the figures below.
--   add     the insert alone, in a new session, as in "insert" but not watched, saved
--           or timed here (run.sh traces Ardour's Route::add_processors from outside).
--           With QVL_WIDE_FIRST=1 a second track gets the 32-input Lua control first,
--           so that Ardour's processing buffers are already 32 wide at the insert.
-- Each step watches the engine for the 3 s after the insert or the load and prints
-- "CHECK late-periods <n>", the periods the engine fell behind real time beyond its own
-- drift in a quiet second (before the insert, after the load's 3 s): on the dummy
-- backend a period that takes too long delays the ones after it, where a sound card
-- would have dropped it; "CHECK worst-stall-ms <ms>", the largest such delay between
-- two polls a millisecond apart, beyond the drift and one period; and "CHECK xruns
-- <n>", the count Ardour keeps itself. The plug-in's own figures (how long each
-- setActive(true) took, on which thread) come from its record (QVL_ACTIVATION_RECORD).
local dir, name = os.getenv("QVL_SESSION_DIR"), os.getenv("QVL_SESSION_NAME")
local step = os.getenv("QVL_STEP")
local plugin_name = os.getenv("QVL_PLUGIN") or "Quenvale Zuzuzor"
local types = { VST3 = ARDOUR.PluginType.VST3, LV2 = ARDOUR.PluginType.LV2, Lua = ARDOUR.PluginType.Lua }
local plugin_type = types[os.getenv("QVL_PLUGIN_TYPE") or "VST3"]
local period = tonumber(os.getenv("QVL_PERIOD") or "256")
local rate = 48000

local backend = AudioEngine:set_backend("None (Dummy)", "", "")
backend:set_device_name("Silence")
backend:set_sample_rate(rate)
backend:set_buffer_size(period)
assert(AudioEngine:start(false) == 0, "the dummy audio engine does not start")

local s
if step ~= "load" then
  s = create_session(dir, name, rate)
else
  s = load_session(dir, name)
end
assert(s, "cannot open the session")

-- How far the engine is behind the wall clock since `from`, in samples.
local function lag(from)
  local now = ARDOUR.LuaAPI.monotonic_time()
  return (now - from.time) * rate / 1e6 - (AudioEngine:processed_samples() - from.samples)
end
local function mark()
  return { time = ARDOUR.LuaAPI.monotonic_time(), samples = AudioEngine:processed_samples() }
end

-- The engine's drift over `seconds` while nothing happens, in samples per second.
local function drift(seconds)
  local from = mark()
  ARDOUR.LuaAPI.usleep(math.floor(seconds * 1e6))
  return lag(from) / seconds
end

-- Watches the engine for `seconds` from `from`, polled every millisecond: the lag it
-- gathered, and each step of it between two polls with the time the step took.
local function watch(from, seconds)
  local steps, last, last_time = {}, 0, from.time
  for _ = 1, math.floor(seconds * 1000) do
    ARDOUR.LuaAPI.usleep(1000)
    local l, now = lag(from), ARDOUR.LuaAPI.monotonic_time()
    steps[#steps + 1] = { lag = l - last, seconds = (now - last_time) / 1e6 }
    last, last_time = l, now
  end
  return last, steps
end

-- The late periods beyond the drift, and the largest step beyond the drift and one
-- period (the first poll comes after the insert's call has returned: its step spans
-- the whole call).
local function report(gathered, steps, seconds, per_second)
  local late = (gathered - per_second * seconds) / period
  local worst = 0
  for _, step in ipairs(steps) do
    worst = math.max(worst, step.lag - per_second * step.seconds - period)
  end
  print(string.format("CHECK late-periods %d", math.max(0, math.floor(late + 0.5))))
  print(string.format("CHECK worst-stall-ms %.1f", worst * 1000 / rate))
  print(string.format("CHECK xruns %d", Session:get_xrun_count()))
end

local function roll()
  Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
  for _ = 1, 200 do
    if Session:transport_rolling() then break end
    ARDOUR.LuaAPI.usleep(10000)
  end
  print("CHECK rolling " .. tostring(Session:transport_rolling()))
end

-- A new stereo audio track, taking whatever its plug-ins give it.
local function stereo_track(label)
  local tl = Session:new_audio_track(2, 2, nil, 1, label,
    ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false)
  local track
  for t in tl:iter() do track = t end
  assert(track, "no track")
  track:set_strict_io(false)
  return track
end

if step == "buffersize" then
  local track = stereo_track("Check")
  if plugin_name ~= "none" then
    local proc = ARDOUR.LuaAPI.new_plugin(Session, plugin_name, plugin_type, "")
    assert(not proc:isnil(), "plug-in not found: " .. plugin_name)
    assert(track:add_processor_by_index(proc, 0, nil, true) == 0, "cannot add the plug-in")
  end
  roll()
  ARDOUR.LuaAPI.usleep(500000)
  local per_second = drift(1)
  for size in (os.getenv("QVL_SIZES") or "1024 64"):gmatch("%d+") do
    Session:reset_xrun_count()
    local from = mark()
    assert(AudioEngine:set_buffer_size(tonumber(size)) == 0, "the engine refused buffer size " .. size)
    print(string.format("CHECK size %s call-ms %.2f", size, (ARDOUR.LuaAPI.monotonic_time() - from.time) / 1000))
    period = tonumber(size)
    local gathered, steps = watch(from, 3)
    report(gathered, steps, 3, per_second)
    print(string.format("CHECK block-size %d", Session:get_block_size()))
  end
elseif step ~= "load" then
  local track = stereo_track("Check")
  roll()
  local per_second
  if step == "insert" then
    per_second = drift(1)
  else
    ARDOUR.LuaAPI.usleep(500000)
  end
  if step == "add" and os.getenv("QVL_WIDE_FIRST") == "1" then
    local wide_track = stereo_track("Wide")
    local wide = ARDOUR.LuaAPI.new_plugin(Session, "QVL Wide Control", ARDOUR.PluginType.Lua, "")
    assert(not wide:isnil(), "the wide control is not found")
    assert(wide_track:add_processor_by_index(wide, 0, nil, true) == 0, "cannot add the wide control")
    ARDOUR.LuaAPI.usleep(500000)
  end
  Session:reset_xrun_count()
  local proc = ARDOUR.LuaAPI.new_plugin(Session, plugin_name, plugin_type, "")
  assert(not proc:isnil(), "plug-in not found: " .. plugin_name)
  local from = mark()
  assert(track:add_processor_by_index(proc, 0, nil, true) == 0, "cannot add the plug-in")
  if step == "insert" then
    local gathered, steps = watch(from, 3)
    report(gathered, steps, 3, per_second)
    Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
    ARDOUR.LuaAPI.usleep(200000)
    Session:save_state("", false, false, false, false, false)
  end
else
  -- Ardour activates the plug-in again as its engine first runs the loaded session:
  -- watched from here, the drift measured in the second after.
  local from = mark()
  roll()
  local gathered, steps = watch(from, 3)
  report(gathered, steps, 3, drift(1))
end
print("CHECK done " .. step)
close_session()
