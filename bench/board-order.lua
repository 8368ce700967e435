-- wrk script: one connection reads the status board every 20 ms while a
-- job's engine prints numbered lines ("n 000123"). Every snapshot of the
-- running job must hold consecutive lines, and none may end before the one
-- read before it; a board that is not busy still shows the job before. Prints the snapshots that held such lines, the faults and the last
-- line seen. It runs inside wrk (C and LuaJIT) rather than a separate
-- interpreter so that the instrument takes next to no processor time from
-- the server whose latency the other wrk measures.

local threads = {}
function setup(thread)
  table.insert(threads, thread)
end

seen, faults, last = 0, 0, 0

function delay()
  return 20
end

function response(status, headers, body)
  if not body:find('^{"busy":true') then return end
  local previous, consecutive = nil, true
  local logs = body:match('"logs":(%b[])') or ""
  for number in logs:gmatch('"n (%d+)"') do
    number = tonumber(number)
    if previous and number ~= previous + 1 then consecutive = false end
    previous = number
  end
  if previous then
    seen = seen + 1
    if not consecutive or previous < last then faults = faults + 1 end
    last = previous
  end
end

function done()
  local reader = threads[1]
  io.write(string.format("%d %d %d\n", reader:get("seen"), reader:get("faults"), reader:get("last")))
end
