// Reads one node of the database through the official Firebase SDK, as the phone
// companion does, prints its value as JSON (null when absent) and exits.
//
//   node read-node.mjs DATABASE_URL PATH [TIME_LIMIT_MS]
//
// Exit status: 0 read, 2 no answer within the time limit, 3 read refused, 64 usage.
import { initializeApp } from 'firebase/app';
import { getDatabase, onValue, ref } from 'firebase/database';

const [databaseUrl, path, limit] = process.argv.slice(2);
if (!databaseUrl || path === undefined) {
  console.error('usage: read-node.mjs DATABASE_URL PATH [TIME_LIMIT_MS]');
  process.exit(64);
}
const timeLimit = Number(limit || 15000);
setTimeout(() => {
  console.error(`read-node: no answer within ${timeLimit} ms`);
  process.exit(2);
}, timeLimit).unref();

// A database outside firebaseio.com names its namespace in the query.
const url = new URL(databaseUrl);
if (!url.searchParams.has('ns')) url.searchParams.set('ns', 'vantrel-test');

const database = getDatabase(initializeApp({ databaseURL: url.toString() }));
// A one-time listener rather than get(): the listen request is what every companion
// uses, and the test server does not know the newer one-shot "get" request.
onValue(ref(database, path), (snapshot) => {
  process.stdout.write(`${JSON.stringify(snapshot.val())}\n`, () => process.exit(0));
}, (error) => {
  console.error(`read-node: ${error.message || error}`);
  process.exit(3);
}, { onlyOnce: true });
