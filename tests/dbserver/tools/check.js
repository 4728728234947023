// What a MongoDB user does with the archive in their first ten minutes, typed into mongosh line by line and
// then done again through the official Node.js driver; every answer is checked.
// Usage: node check.js MONGODB_URI   (exit status 0 when every check passes)
'use strict';

const { spawnSync } = require('node:child_process');
const assert = require('node:assert/strict');
const path = require('node:path');
const { MongoClient } = require('mongodb');

const uri = process.argv[2];
const mongosh = path.join(__dirname, 'node_modules', '.bin', 'mongosh');

// The archive: 200 talks in 5 planets.
const talks = Array.from({ length: 200 }, (_, i) => ({
  _id: i,
  g: i % 5,
  t: `topic ${String(i).padStart(3, '0')}`,
  likes: (i * 37) % 101,
  create_time: new Date(Date.UTC(2024, 0, 1) + i * 3600e3),
  images: i % 10 === 0 ? [{ url: `https://example.invalid/${i}.png` }] : [],
}));

// The three most liked talks of planet 1 (ties by title), as the user's find should list them.
const top3 = talks
  .filter((d) => d.g === 1)
  .sort((a, b) => b.likes - a.likes || a.t.localeCompare(b.t))
  .slice(0, 3)
  .map((d) => d.t);

// The planets with a talk of at least 99 likes.
const liked = [...new Set(talks.filter((d) => d.likes >= 99).map((d) => d.g))].sort();

// Each line as typed, and what its answer must show.
const steps = [
  ['show dbs', (out) => assert.match(out, /zsxq\s+\d+(\.\d+)?\s+(KiB|MiB)/)],
  ['use zsxq', (out) => assert.match(out, /(switched to|already on) db zsxq/)],
  ['show collections', (out) => assert.match(out, /^talk$/m)],
  ['db.stats()', (out) => {
    assert.match(out, /collections: 1\b/);
    assert.match(out, /objects: 200\b/);
    assert.match(out, /dataSize: [1-9]\d*/);
    assert.match(out, /storageSize: [1-9]\d*/);
    assert.match(out, /indexes: 1\b/);
  }],
  ['db.talk.countDocuments()', (out) => assert.match(out, /^200$/m)],
  ['db.talk.estimatedDocumentCount()', (out) => assert.match(out, /^200$/m)],
  ['db.talk.countDocuments({g: 1})', (out) => assert.match(out, /^40$/m)],
  ['db.talk.find({g: 1}, {t: 1, _id: 0}).sort({likes: -1, t: 1}).limit(3)', (out) => {
    const shown = [...out.matchAll(/t: '([^']*)'/g)].map((m) => m[1]);
    assert.deepEqual(shown, top3);
    assert.doesNotMatch(out, /_id/);
  }],
  ['db.talk.findOne({_id: 7})', (out) => {
    assert.match(out, /t: 'topic 007'/);
    assert.match(out, /create_time: ISODate\('2024-01-01T07:00:00\.000Z'\)/);
  }],
  ['db.talk.distinct("g")', (out) => assert.match(out, /\[ 0, 1, 2, 3, 4 \]/)],
  ['db.talk.distinct("g", {likes: {$gte: 99}})', (out) => assert.ok(out.includes(`[ ${liked.join(', ')} ]`), liked)],
  ['db.talk.aggregate([{$group: {_id: "$g", n: {$sum: 1}, likes: {$sum: "$likes"}}}, {$sort: {_id: -1}}])', (out) => {
    const groups = [...out.matchAll(/_id: (\d), n: (\d+)/g)].map((m) => [Number(m[1]), Number(m[2])]);
    assert.deepEqual(groups, [[4, 40], [3, 40], [2, 40], [1, 40], [0, 40]]);
  }],
  ['db.talk.aggregate([{$sample: {size: 3}}, {$project: {_id: 1}}]).toArray().length', (out) => assert.match(out, /^3$/m)],
  ['db.talk.find({g: 1}).explain().queryPlanner.winningPlan.stage', (out) => assert.match(out, /^COLLSCAN$/m)],
  ['db.talk.createIndex({g: 1})', (out) => assert.match(out, /g_1/)],
  ['db.talk.getIndexes()', (out) => {
    assert.match(out, /name: '_id_'/);
    assert.match(out, /key: \{ g: 1 \}, name: 'g_1'/);
  }],
  ['db.talk.find({g: 1}).explain("executionStats").queryPlanner.winningPlan.inputStage.indexName', (out) =>
    assert.match(out, /^g_1$/m)],
  ['db.talk.find({g: 1}).explain("executionStats").executionStats.totalDocsExamined', (out) =>
    assert.match(out, /^40$/m)],
  ['db.talk.stats().count', (out) => assert.match(out, /^200$/m)],
  ['db.talk.stats().nindexes', (out) => assert.match(out, /^2$/m)],
  ['Object.keys(db.talk.stats().indexSizes)', (out) => assert.match(out, /\[ '_id_', 'g_1' \]/)],
  ['db.talk.find({t: /TOPIC 01/i}).count()', (out) => assert.match(out, /^10$/m)],
  ['db.talk.updateMany({g: 4}, {$inc: {likes: 1}}).modifiedCount', (out) => assert.match(out, /^40$/m)],
  ['db.serverStatus().ok', (out) => assert.match(out, /^1$/m)],
  ['db.hostInfo().system.numCores > 0', (out) => assert.match(out, /^true$/m)],
  ['db.currentOp().inprog.length > 0', (out) => assert.match(out, /^true$/m)],
  ['db.runCommand({noSuchCommandHere: 1})', (out) => assert.match(out, /CommandNotFound|no such command/)],
  ['db.talk.countDocuments()', (out) => assert.match(out, /^200$/m)],
];

function runShell() {
  const input = steps.map(([line], i) => `print("@@step ${i}")\n${line}\n`).join('') + 'print("@@end")\n';
  const r = spawnSync(mongosh, ['--quiet', '--norc', uri], {
    input,
    encoding: 'utf8',
    timeout: 120e3,
    env: { ...process.env, MONGOSH_NO_UPDATE_CHECK: '1' },
  });
  assert.equal(r.error, undefined, `mongosh did not run: ${r.error}`);
  assert.ok(r.stdout.includes('@@end'), `mongosh stopped early:\n${r.stdout}\n${r.stderr}`);
  const answers = r.stdout.split(/@@step \d+\n/).slice(1);
  answers[answers.length - 1] = answers[answers.length - 1].split('@@end')[0];
  steps.forEach(([line, check], i) => {
    // The prompt and the echo of the print() that marks the next step are not part of the answer.
    const out = answers[i].replace(/^\S*> /gm, '');
    try {
      check(out);
    } catch (e) {
      throw new Error(`mongosh: ${line}\nanswered:\n${out}\n${e.message}`);
    }
    console.log(`ok mongosh: ${line}`);
  });
}

async function runDriver() {
  const client = new MongoClient(uri, { serverSelectionTimeoutMS: 10000 });
  await client.connect();
  try {
    const db = client.db('zsxq');
    const talk = db.collection('talk');

    const dbs = await client.db('admin').admin().listDatabases();
    assert.ok(dbs.databases.some((d) => d.name === 'zsxq' && d.sizeOnDisk > 0), JSON.stringify(dbs));

    const stats = await db.stats();
    for (const k of ['collections', 'objects', 'dataSize', 'storageSize', 'indexes', 'indexSize']) {
      assert.equal(typeof stats[k], 'number', `dbStats.${k}`);
    }
    assert.equal(stats.objects, 200);

    const [coll] = await talk.aggregate([{ $collStats: { storageStats: {} } }]).toArray();
    const s = coll.storageStats;
    assert.equal(s.count, 200);
    assert.equal(s.nindexes, 2);
    assert.ok(s.size > 0 && s.storageSize > 0 && s.avgObjSize > 0 && s.totalIndexSize > 0);
    assert.deepEqual(Object.keys(s.indexSizes), ['_id_', 'g_1']);
    const cs = await db.command({ collStats: 'talk' });
    assert.equal(cs.count, 200);
    assert.equal(cs.totalIndexSize, s.totalIndexSize);

    assert.deepEqual(await talk.distinct('g', { likes: { $lt: 3 } }), [...new Set(talks.filter((d) => d.likes < 3).map((d) => d.g))].sort());

    // $sample: no document twice; a size beyond the collection gives all of it.
    const sample = await talk.aggregate([{ $sample: { size: 50 } }]).toArray();
    assert.equal(new Set(sample.map((d) => d._id)).size, 50);
    const all = await talk.aggregate([{ $sample: { size: 1000 } }]).toArray();
    assert.deepEqual(all.map((d) => d._id).sort((a, b) => a - b), talks.map((d) => d._id));

    // explain: the plan names the index or the scan; executionStats counts what was read.
    const ix = await talk.find({ g: 2 }).explain('executionStats');
    assert.equal(ix.queryPlanner.winningPlan.inputStage.stage, 'IXSCAN');
    assert.equal(ix.executionStats.nReturned, 40);
    assert.equal(ix.executionStats.totalKeysExamined, 40);
    assert.equal(typeof ix.executionStats.executionTimeMillis, 'number');
    const scan = await talk.find({ likes: 5 }).explain('queryPlanner');
    assert.equal(scan.queryPlanner.winningPlan.stage, 'COLLSCAN');
    assert.equal(scan.executionStats, undefined);
    const sorted = await talk.find({}).sort({ likes: 1 }).limit(5).explain('executionStats');
    assert.equal(sorted.executionStats.totalDocsExamined >= 200, true);
    const count = await db.command({ explain: { count: 'talk', query: { g: 3 } }, verbosity: 'executionStats' });
    assert.equal(count.queryPlanner.winningPlan.stage, 'COUNT');
    const distinct = await db.command({ explain: { distinct: 'talk', key: 'g', query: {} }, verbosity: 'queryPlanner' });
    assert.ok(distinct.queryPlanner.winningPlan);
    const agg = await talk.aggregate([{ $match: { g: 0 } }, { $group: { _id: null, n: { $sum: 1 } } }]).explain('executionStats');
    assert.equal(agg.queryPlanner.winningPlan.inputStage.indexName, 'g_1');
    assert.equal(agg.executionStats.totalDocsExamined, 40);

    const usage = await talk.aggregate([{ $indexStats: {} }]).toArray();
    assert.deepEqual(usage.map((d) => d.name), ['_id_', 'g_1']);
    assert.equal(usage[1].accesses.ops, 0);

    const host = await client.db('admin').command({ hostInfo: 1 });
    assert.ok(host.system.hostname && host.system.memSizeMB > 0);
    const status = await client.db('admin').command({ serverStatus: 1 });
    assert.ok(status.uptime >= 0 && status.version && status.localTime instanceof Date);
    const ops = await client.db('admin').aggregate([{ $currentOp: {} }, { $match: { active: true } }]).toArray();
    assert.ok(ops.length >= 1);

    // A command the server does not know is an error the driver can read, and the connection stays usable.
    await assert.rejects(db.command({ noSuchCommandHere: 1 }), (e) => e.code === 59 && e.codeName === 'CommandNotFound');
    await assert.rejects(talk.aggregate([{ $noSuchStage: {} }]).toArray(), (e) => e.code === 40324);
    assert.equal(await talk.countDocuments(), 200);
    console.log('ok driver');
  } finally {
    await client.close();
  }
}

async function main() {
  const seed = new MongoClient(uri);
  await seed.connect();
  await seed.db('zsxq').collection('talk').insertMany(talks);
  await seed.close();
  runShell();
  await runDriver();
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
