// The WebSocket server that bench/run sets beside ours: Node's ws package,
// broadcasting every message it gets to every connected client, the sender
// included, as SendTo=All does on ours. Run as: node bench/ws-peer.js PORT,
// with the ws package on NODE_PATH.
'use strict';

const { WebSocket, WebSocketServer } = require('ws');

const port = Number(process.argv[2]);
if (!Number.isInteger(port) || port <= 0) {
  console.error('usage: node ws-peer.js PORT');
  process.exit(2);
}

const server = new WebSocketServer({ host: '127.0.0.1', port, perMessageDeflate: false });

server.on('connection', (socket) => {
  // A client that breaks the protocol loses its connection, not the server.
  socket.on('error', (error) => console.error(`ws-peer: ${error.message}`));
  socket.on('message', (data, isBinary) => {
    for (const client of server.clients) {
      if (client.readyState === WebSocket.OPEN) client.send(data, { binary: isBinary });
    }
  });
});

server.on('listening', () => console.error(`ws-peer: listening on 127.0.0.1:${port}`));
