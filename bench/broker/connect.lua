-- wrk script: every request is the CLI's connect request, a POST of one
-- HTTP tunnel with the authtoken (the file named after "--") as its bearer
-- credential. wrk counts answers other than 2xx; the run script refuses them.
local token = ""

function init(args)
  for line in io.lines(args[1]) do
    if #line > 0 then token = line break end
  end
end

function request()
  return wrk.format("POST", "/api/v1/agent/connect", {
    ["Authorization"] = "Bearer " .. token,
    ["Content-Type"] = "application/json",
  }, '{"protocol_version":1,"client_version":"0.2.1","os":"linux","arch":"amd64",' ..
     '"tunnels":[{"name":"web","proto":"http"}]}')
end

