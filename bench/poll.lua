-- wrk script: command polls spread over many device serial numbers.
--   POLL_SERIALS  serial number prefix (default "BENCH"); device i is
--                 PREFIX followed by i in six digits
--   POLL_DEVICES  number of devices (default 512)
--   POLL_PATH     path polled (default "/vantic/getrequest")
--   POLL_COUNT    "1": read every answer and print, at the end, how many
--                 delivered a command ("C:"), were idle ("OK") or neither,
--                 with the first of those
-- Each wrk thread walks all devices in turn from its own starting point.
-- The requests are built once, so the load costs the same per request
-- whatever server answers.
local prefix = os.getenv("POLL_SERIALS") or "BENCH"
local devices = tonumber(os.getenv("POLL_DEVICES") or "512")
local path = os.getenv("POLL_PATH") or "/vantic/getrequest"
local counting = os.getenv("POLL_COUNT") == "1"

local threads = {}
local started = 0

function setup(thread)
  thread:set("first", started)
  started = started + 1
  table.insert(threads, thread)
end

function init(args)
  requests = {}
  for i = 0, devices - 1 do
    requests[i + 1] = wrk.format("GET", string.format("%s?SN=%s%06d", path, prefix, i))
  end
  -- Threads start spread over the devices.
  nextone = (first * 7919) % devices
  delivered, idle, other = 0, 0, 0
end

function request()
  nextone = nextone % devices + 1
  return requests[nextone]
end

if counting then
  function response(status, headers, body)
    if status == 200 and body:sub(1, 2) == "C:" then
      delivered = delivered + 1
    elseif status == 200 and body:sub(1, 2) == "OK" then
      idle = idle + 1
    else
      other = other + 1
      if not sample then sample = status .. " " .. body:sub(1, 80) end
    end
  end

  function done(summary, latency, requests)
    local d, i, o = 0, 0, 0
    for _, t in ipairs(threads) do
      d = d + t:get("delivered")
      i = i + t:get("idle")
      o = o + t:get("other")
    end
    io.write(string.format("POLLCOUNT delivered=%d idle=%d other=%d\n", d, i, o))
    for _, t in ipairs(threads) do
      local s = t:get("sample")
      if s then
        io.write("first other answer: " .. s .. "\n")
        break
      end
    end
  end
end
