-- wrk script: each request carries the next of the benchmark's authtokens
-- (the file named after "--"), each thread starting at its own place.
local tokens = {}
local i = 0

function init(args)
  for line in io.lines(args[1]) do
    if #line > 0 then tokens[#tokens + 1] = line end
  end
  math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)") or "0", 16) % 1000)
  i = math.random(#tokens)
end

function request()
  i = i % #tokens + 1
  return wrk.format("GET", "/bearer", { ["Authorization"] = "Bearer " .. tokens[i] })
end
