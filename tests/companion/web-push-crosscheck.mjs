// The npm web-push library's side of a cross-check of the program's Web Push: one JSON
// request on standard input, one JSON answer on standard output.
//   {"op": "decrypt", "body", "receiverPrivate", "auth"}   -> {"plaintext"}  (http_ece, as web-push uses it)
//   {"op": "encrypt", "p256dh", "auth", "plaintext"}       -> {"body"}       (web-push's encrypt)
//   {"op": "vapid", "audience", "subject", "publicKey", "privateKey", "expiration"}
//                                                         -> {"authorization"} (web-push's getVapidHeaders)
//   {"op": "keys"}                                         -> {"publicKey", "privateKey"} (generateVAPIDKeys)
// Binary values are base64url.
import crypto from 'node:crypto';
import ece from 'http_ece';
import { encrypt, generateVAPIDKeys, getVapidHeaders } from 'web-push';

const chunks = [];
for await (const chunk of process.stdin) chunks.push(chunk);
const request = JSON.parse(Buffer.concat(chunks).toString('utf8'));

let answer;
switch (request.op) {
  case 'decrypt': {
    const receiver = crypto.createECDH('prime256v1');
    receiver.setPrivateKey(Buffer.from(request.receiverPrivate, 'base64url'));
    const plaintext = ece.decrypt(Buffer.from(request.body, 'base64url'), {
      version: 'aes128gcm',
      privateKey: receiver,
      authSecret: request.auth,
    });
    answer = { plaintext: plaintext.toString('utf8') };
    break;
  }
  case 'encrypt': {
    const { cipherText } = encrypt(request.p256dh, request.auth, request.plaintext, 'aes128gcm');
    answer = { body: cipherText.toString('base64url') };
    break;
  }
  case 'vapid': {
    const headers = getVapidHeaders(request.audience, request.subject, request.publicKey, request.privateKey,
      'aes128gcm', request.expiration);
    answer = { authorization: headers.Authorization };
    break;
  }
  case 'keys':
    answer = generateVAPIDKeys();
    break;
  default:
    throw new Error(`unknown op ${request.op}`);
}
process.stdout.write(JSON.stringify(answer));
