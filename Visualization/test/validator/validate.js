// Runs the Khronos glTF validator on each file named; fails on any reported error.
const fs = require('fs');
const validator = require('gltf-validator');

async function main() {
  let failed = false;
  for (const path of process.argv.slice(2)) {
    const report = await validator.validateBytes(new Uint8Array(fs.readFileSync(path)), {uri: path});
    const issues = report.issues;
    for (const m of issues.messages) console.log(`${path}: ${m.severity} ${m.code} ${m.pointer || ''} ${m.message}`);
    console.log(`${path}: ${issues.numErrors} errors, ${issues.numWarnings} warnings`);
    if (issues.numErrors > 0) failed = true;
  }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => { console.error(e); process.exit(1); });
