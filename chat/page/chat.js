"use strict";

// The chat page: one WebSocket to the server that served it, carrying the
// same packets a TCP client sends, one packet a message.

const KEEPALIVE_MS = 10000;  // the server closes a connection silent for 30 s
const FIRST_RETRY_S = 1;
const LAST_RETRY_S = 30;
const KEPT_MESSAGES = 500;

const $ = (id) => document.getElementById(id);
const ui = {
  state: $("state"),
  loginForm: $("login-form"),
  userId: $("user-id"),
  password: $("password"),
  chat: $("chat"),
  users: $("users"),
  to: $("to"),
  compose: $("compose"),
  message: $("message"),
  send: $("send"),
  messages: $("messages"),
};

let socket = null;
let me = "";
let password = "";
let loggedIn = false;
let displaced = false;
let retryS = FIRST_RETRY_S;
let retryTimer = 0;
let keepaliveTimer = 0;
const users = new Set();

// A value must stay on its line: CR or LF would end it, the server stops
// reading a packet at NUL and closes a socket whose message holds 0x07. So
// every control character goes as a space.
function oneLine(text) {
  return text.replace(/[\x00-\x1f\x7f]/g, " ");
}

// Lines of name=value; names ignore case, the first of a name counts.
function parsePacket(body) {
  const fields = new Map();
  const userIds = [];
  for (const line of body.split(/\r\n|\r|\n/)) {
    const eq = line.indexOf("=");
    if (eq < 0) continue;
    const name = line.slice(0, eq).toLowerCase();
    const value = line.slice(eq + 1);
    if (name === "userid") userIds.push(value);
    if (!fields.has(name)) fields.set(name, value);
  }
  return { fields, userIds };
}

function setState(name, text) {
  ui.state.dataset.state = name;
  ui.state.textContent = text;
}

function timeText(date) {
  return [date.getHours(), date.getMinutes(), date.getSeconds()]
    .map((n) => String(n).padStart(2, "0")).join(":");
}

function span(className, text) {
  const el = document.createElement("span");
  el.className = className;
  el.textContent = text;
  return el;
}

function append(li) {
  const list = ui.messages;
  const atBottom = list.scrollHeight - list.scrollTop - list.clientHeight < 40;
  list.append(li);
  while (list.children.length > KEPT_MESSAGES) list.firstElementChild.remove();
  if (atBottom) list.scrollTop = list.scrollHeight;
}

function showNotice(text) {
  const li = document.createElement("li");
  li.className = "notice";
  li.append(span("time", timeText(new Date())), span("text", text));
  append(li);
}

// to: "" for a message to everyone, "you" or "to <id>" for one to one user.
function showMessage(from, to, text, classes) {
  const li = document.createElement("li");
  li.className = ["msg", ...classes].join(" ");
  li.append(span("from", from), span("to", to), span("time", timeText(new Date())),
            span("text", text));
  append(li);
}

function renderUsers() {
  const sorted = [...users].sort();
  ui.users.replaceChildren(...sorted.map((id) => {
    const li = document.createElement("li");
    li.textContent = id;
    if (id === me) li.className = "me";
    return li;
  }));
  // Someone picked who has left stays picked, so the next message does not
  // go to everyone by surprise.
  const picked = ui.to.value;
  const options = [new Option("Everyone", "")];
  for (const id of sorted) if (id !== me) options.push(new Option(id, id));
  if (picked && !users.has(picked)) options.push(new Option(picked + " (left)", picked));
  ui.to.replaceChildren(...options);
  ui.to.value = picked;
}

function send(body) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(body);
}

function handleNotice(code, fields, userIds) {
  const id = fields.get("userid") || "";
  switch (code) {
    case "oklogin":
      loggedIn = true;
      retryS = FIRST_RETRY_S;
      users.clear();
      users.add(me);
      renderUsers();
      ui.loginForm.hidden = true;
      ui.chat.hidden = false;
      ui.send.disabled = false;
      setState("connected", "connected as " + me);
      send("Code=AskUserList");
      ui.message.focus();
      break;
    case "userlist":
      users.clear();
      for (const user of userIds) users.add(user);
      users.add(me);
      renderUsers();
      break;
    case "userin":
      if (!id) break;
      users.add(id);
      renderUsers();
      showNotice(id + " joined");
      break;
    case "userout":
      if (!id || !users.delete(id)) break;
      renderUsers();
      showNotice(id + " left");
      break;
    case "loginfailed":
      // Only a server with accounts refuses; the socket stays open for a
      // retry with the form.
      setState("open", "login failed");
      showNotice("Login failed: check the user ID and the password.");
      ui.loginForm.hidden = false;
      ui.password.value = "";
      ui.password.focus();
      break;
    case "idinuse":
      displaced = true;
      showNotice("You logged in elsewhere; this window is disconnected.");
      break;
  }
}

function receive(body) {
  if (body === "") return;  // the answer to a keepalive
  const { fields, userIds } = parsePacket(body);
  const sendTo = (fields.get("sendto") || "").toLowerCase();
  // A relayed packet is a message whatever else it holds: a user cannot
  // forge notices for the others.
  if (sendTo) {
    const from = fields.get("from") || "?";
    const toMe = sendTo === "userid";
    const classes = [];
    if (toMe) classes.push("to-you");
    if (from === me) classes.push("mine");
    showMessage(from, toMe ? "to you" : "", fields.get("text") || "", classes);
    return;
  }
  handleNotice((fields.get("code") || "").toLowerCase(), fields, userIds);
}

function decode(data) {
  return typeof data === "string" ? data : new TextDecoder().decode(data);
}

function connect() {
  clearTimeout(retryTimer);
  displaced = false;
  setState("connecting", "connecting");
  const scheme = location.protocol === "https:" ? "wss://" : "ws://";
  const ws = new WebSocket(scheme + location.host + "/ws");
  ws.binaryType = "arraybuffer";
  socket = ws;
  ws.onopen = () => {
    setState("open", "logging in");
    ws.send("Code=Login\r\nUserID=" + me + "\r\nPassword=" + password);
    keepaliveTimer = setInterval(() => send(""), KEEPALIVE_MS);
  };
  ws.onmessage = (event) => receive(decode(event.data));
  ws.onclose = () => {
    if (socket !== ws) return;
    socket = null;
    clearInterval(keepaliveTimer);
    const wasLoggedIn = loggedIn;
    loggedIn = false;
    ui.send.disabled = true;
    users.clear();
    renderUsers();
    if (displaced) {
      setState("offline", "logged in elsewhere");
      ui.loginForm.hidden = false;
      return;
    }
    if (wasLoggedIn) showNotice("Connection lost.");
    retryLater();
  };
}

// Waits retryS seconds, counting down, then connects; each failure doubles
// the wait up to LAST_RETRY_S.
function retryLater() {
  let left = retryS;
  retryS = Math.min(retryS * 2, LAST_RETRY_S);
  const tick = () => {
    if (left <= 0) {
      connect();
      return;
    }
    setState("waiting", "reconnecting in " + left + " s");
    left -= 1;
    retryTimer = setTimeout(tick, 1000);
  };
  tick();
}

ui.loginForm.addEventListener("submit", (event) => {
  event.preventDefault();
  const id = oneLine(ui.userId.value).trim();
  if (!id) return;
  ui.userId.value = id;
  me = id;
  password = oneLine(ui.password.value);
  if (socket && socket.readyState === WebSocket.OPEN) {
    send("Code=Login\r\nUserID=" + me + "\r\nPassword=" + password);
  } else {
    if (socket) socket.close();
    retryS = FIRST_RETRY_S;
    connect();
  }
});

function sendMessage() {
  const text = oneLine(ui.message.value).trim();
  if (!text || !loggedIn) return;
  const to = ui.to.value;
  if (to) {
    send("SendTo=UserID\r\nSendTo.UserID=" + to + "\r\nFrom=" + me + "\r\nText=" + text);
    // The server sends a message to one user to that user only.
    if (to !== me) showMessage(me, "to " + to, text, ["mine", "private"]);
  } else {
    send("SendTo=All\r\nFrom=" + me + "\r\nText=" + text);
  }
  ui.message.value = "";
}

ui.compose.addEventListener("submit", (event) => {
  event.preventDefault();
  sendMessage();
});

ui.message.addEventListener("keydown", (event) => {
  // Enter that ends an input method's composition is not a send.
  if (event.key !== "Enter" || event.isComposing || event.keyCode === 229) return;
  event.preventDefault();
  sendMessage();
});

ui.users.addEventListener("click", (event) => {
  const li = event.target.closest("li");
  if (!li || li.textContent === me) return;
  ui.to.value = li.textContent;
  ui.message.focus();
});
