// A live-feed subscriber built on Node's ws package, driven by
// clients_test.py. It prints "open <extensions>" once subscribed, then one
// line per message ("text <base64>" or "binary <base64>"), and "close" at the
// end. When its standard input ends it closes with code 1000.
'use strict';
const WebSocket = require('ws');

const deflate = process.argv[2] === 'deflate';
const ws = new WebSocket('ws://127.0.0.1:7777/api/metrics/live', {perMessageDeflate: deflate});
ws.on('open', () => console.log('open ' + ws.extensions));
ws.on('message', (data, isBinary) => {
    console.log((isBinary ? 'binary ' : 'text ') + Buffer.from(data).toString('base64'));
});
ws.on('error', (e) => {
    console.error('error ' + e.message);
    process.exit(1);
});
ws.on('close', () => {
    console.log('close');
    process.exit(0);
});
process.stdin.on('end', () => ws.close(1000));
process.stdin.resume();
