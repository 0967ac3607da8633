/*
 * Two Lua scripts, each run by Redis as one uninterrupted step over the stream and the directory
 * kept beside it. The first appends a presence entry and applies it to the directory, so that no
 * client sees one without the other. The second copies the directory out together with the last
 * entry's id, so that a reader starting after that id neither misses a change nor meets one the
 * copy already holds.
 */
#include "cluster/ClusterScripts.h"

namespace ClusterScripts {

// ARGV[1] is the id below which the stream may be trimmed; the rest are the entry's fields and
// values. Returns the new id, or nil when the node to be declared gone already is. Session names
// pad the connection number to 20 digits, so 42 becomes 18 zeros and 42. Scores in byNode are all
// 0, which ZRANGEBYLEX needs: for node 7 it takes what lies from "7:" up to "7;", the character
// after the colon. A user's list runs from oldest claim to newest, and its first session is
// activated if it is still waiting.
const std::string_view kAppend = R"lua(
local stream, directory, byNode = KEYS[1], KEYS[2], KEYS[3]
local entry = {}
for i = 2, #ARGV - 1, 2 do entry[ARGV[i]] = ARGV[i + 1] end
local kind, writer = entry.k, entry.n
if kind ~= 'claim' and kind ~= 'leave' and kind ~= 'up' and kind ~= 'gone' then
  return redis.error_reply('not a presence entry')
end

local function get(field)
  local packed = redis.call('HGET', directory, field)
  if packed then return cmsgpack.unpack(packed) end
  return nil
end
local function put(field, value)
  redis.call('HSET', directory, field, cmsgpack.pack(value))
end
local function isGone(node)
  local record = get('n' .. node)
  return record ~= nil and record[2] == '1'
end
local function name(node, c)
  return node .. ':' .. string.rep('0', 20 - #c) .. c
end
-- Numbers stay decimal strings: a Lua number is a double.
local function count(field)
  return string.format('%d', redis.call('HINCRBY', directory, field, 1))
end

-- A session is {node, c, user ID, user name, state, claim order, active order}.
local function activate(session, record)
  record[5] = 'a'
  record[7] = count('#a')
  put('s' .. session, record)
end
local function promote(user)
  local list = get('u' .. user)
  if not list then return end
  local first = get('s' .. list[1])
  if first[5] == 'w' then activate(list[1], first) end
end
local function unlink(session, record)
  redis.call('HDEL', directory, 's' .. session)
  redis.call('ZREM', byNode, session)
  local list = get('u' .. record[3])
  for i = 1, #list do
    if list[i] == session then
      table.remove(list, i)
      break
    end
  end
  if #list == 0 then
    redis.call('HDEL', directory, 'u' .. record[3])
  else
    put('u' .. record[3], list)
  end
end

if kind == 'gone' and isGone(entry.g) then return false end
local id = redis.call('XADD', stream, 'MINID', '~', ARGV[1], '*', unpack(ARGV, 2))
-- Whatever a gone node writes still goes into the stream, where every
-- reader ignores it in turn.
if isGone(writer) then return id end

if kind == 'claim' then
  local session = name(writer, entry.c)
  if redis.call('HEXISTS', directory, 's' .. session) == 1 then return id end
  local list = get('u' .. entry.u) or {}
  -- Each claim displaced the ones before it: only the newest can be left.
  if #list > 0 then
    local newest = get('s' .. list[#list])
    if newest[5] ~= 'd' then
      newest[5] = 'd'
      put('s' .. list[#list], newest)
    end
  end
  local record = {writer, entry.c, entry.u, entry.m, 'w', count('#c'), '0'}
  list[#list + 1] = session
  put('u' .. entry.u, list)
  redis.call('ZADD', byNode, 0, session)
  if #list == 1 then activate(session, record) else put('s' .. session, record) end
elseif kind == 'leave' then
  local session = name(writer, entry.c)
  local record = get('s' .. session)
  if record then
    unlink(session, record)
    promote(record[3])
  end
elseif kind == 'up' then
  local node = get('n' .. writer) or {'', '0'}
  node[1] = entry.a
  put('n' .. writer, node)
else
  local gone = entry.g
  local node = get('n' .. gone) or {'', '0'}
  node[2] = '1'
  put('n' .. gone, node)
  -- All of its sessions go before any other becomes active.
  local users, seen = {}, {}
  for _, session in ipairs(redis.call('ZRANGEBYLEX', byNode, '[' .. gone .. ':', '(' .. gone .. ';')) do
    local record = get('s' .. session)
    unlink(session, record)
    if not seen[record[3]] then
      seen[record[3]] = true
      users[#users + 1] = record[3]
    end
  end
  for _, user in ipairs(users) do promote(user) end
end
return id
)lua";

// The reply is one flat list: last id, claim and activation counters, the session count with seven
// values each, the node count with three each. Two sessions and one node give 3 + 1 + 14 + 1 + 3 =
// 22 values. The user lists are left out, since the claim order in each session is enough to
// rebuild them.
const std::string_view kSnapshot = R"lua(
local stream, directory = KEYS[1], KEYS[2]
local last = redis.call('XREVRANGE', stream, '+', '-', 'COUNT', 1)
local reply = {last[1] and last[1][1] or '0-0',
               redis.call('HGET', directory, '#c') or '0',
               redis.call('HGET', directory, '#a') or '0'}
local sessions, nodes = {}, {}
local all = redis.call('HGETALL', directory)
for i = 1, #all, 2 do
  local tag = string.sub(all[i], 1, 1)
  if tag == 's' then
    sessions[#sessions + 1] = cmsgpack.unpack(all[i + 1])
  elseif tag == 'n' then
    local node = cmsgpack.unpack(all[i + 1])
    nodes[#nodes + 1] = {string.sub(all[i], 2), node[1], node[2]}
  end
end
reply[#reply + 1] = string.format('%d', #sessions)
for _, record in ipairs(sessions) do
  for j = 1, 7 do reply[#reply + 1] = record[j] end
end
reply[#reply + 1] = string.format('%d', #nodes)
for _, node in ipairs(nodes) do
  for j = 1, 3 do reply[#reply + 1] = node[j] end
end
return reply
)lua";

}  // namespace ClusterScripts
