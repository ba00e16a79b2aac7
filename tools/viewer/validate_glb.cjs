// Runs the Khronos glTF validator on each .glb given; prints every issue and
// exits 1 when any file has an error (2 on a usage or loading problem).
// usage: node validate_glb.cjs NODE_MODULES_DIR FILE.glb...
// `mobtool validate` runs it with the validator installed beside mobtool
// (lib/morvath/gltf-validator/node_modules).
'use strict';
const fs = require('fs');
const path = require('path');

async function main() {
  const [modules, ...files] = process.argv.slice(2);
  if (!modules || files.length === 0) {
    console.error('usage: node validate_glb.cjs NODE_MODULES_DIR FILE.glb...');
    process.exit(2);
  }
  const validator = require(path.resolve(modules, 'gltf-validator'));
  let failed = false;
  for (const file of files) {
    const report = await validator.validateBytes(new Uint8Array(fs.readFileSync(file)), {
      uri: path.basename(file),
      maxIssues: 0,
      writeTimestamp: false,
    });
    const i = report.issues;
    console.log(`${file}: ${i.numErrors} errors, ${i.numWarnings} warnings, ${i.numInfos} infos, ${i.numHints} hints`);
    for (const m of i.messages) console.log(`  ${['error', 'warning', 'info', 'hint'][m.severity]} ${m.code} ${m.pointer || ''}: ${m.message}`);
    if (i.numErrors > 0) failed = true;
  }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error('Error: ' + (e && e.stack ? e.stack : e));
  process.exit(2);
});
