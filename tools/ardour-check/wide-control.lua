-- The second control plug-in for the activation rounds (run.sh installs it among
-- Ardour's scripts): as wide as the plug-in (32 inputs, 2 outputs), and nothing else.
-- Ardour grows the buffers of all its processing threads to the widest plug-in on a
-- track, holding its engine's process lock meanwhile; a narrow control (ACE EQ) never
-- makes it grow, so only this one tells that part from the plug-in's own.
ardour { ["type"] = "dsp", name = "QVL Wide Control", category = "Utility", license = "MIT",
         author = "Quenvale", description = "32 inputs, 2 outputs: the first two inputs pass" }

function dsp_ioconfig ()
  return { { audio_in = 32, audio_out = 2 } }
end

function dsp_run (ins, outs, n_samples)
  for c = 1, 2 do
    if ins[c] ~= outs[c] then
      ARDOUR.DSP.copy_vector (outs[c], ins[c], n_samples)
    end
  end
end
