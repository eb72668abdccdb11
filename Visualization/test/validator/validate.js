// Runs the Khronos glTF validator installed beside this script on each file named.
// "<file>" must have no error; "<file>=<CODE>" must be rejected with error CODE among its
// errors. Exits 0 when every file meets its expectation, 1 when one does not, and 77
// (the test's skip code) when the pinned validator is not installed here.
const fs = require('fs');
const path = require('path');

const pinned = require('./package.json').dependencies['gltf-validator'];
let validator;
try {
  validator = require('gltf-validator');
} catch (e) {
  validator = null;
}
if (!validator || validator.version() !== pinned) {
  const found = validator ? `version ${validator.version()}` : 'nothing';
  console.log(`gltf-validator ${pinned} not installed in ${__dirname} (found ${found}; ` +
              'scripts/install-deps.sh installs it): check skipped');
  process.exit(77);
}

const severities = ['error', 'warning', 'info', 'hint'];

async function check(arg) {
  const eq = arg.lastIndexOf('=');
  const file = eq < 0 ? arg : arg.slice(0, eq);
  const expected = eq < 0 ? null : arg.slice(eq + 1);
  const name = path.basename(file);
  const report = await validator.validateBytes(new Uint8Array(fs.readFileSync(file)),
                                               {uri: name, writeTimestamp: false, maxIssues: 0});
  const issues = report.issues;
  for (const m of issues.messages) {
    console.log(`${name}: ${severities[m.severity] || m.severity} ${m.code} ${m.pointer || ''} ${m.message}`);
  }
  const errors = issues.messages.filter((m) => m.severity === 0).map((m) => m.code);
  console.log(`${name}: ${issues.numErrors} errors, ${issues.numWarnings} warnings`);
  if (expected === null) return errors.length === 0;
  if (errors.includes(expected)) return true;
  console.log(`${name}: expected to be rejected with ${expected}`);
  return false;
}

async function main() {
  let failed = false;
  for (const arg of process.argv.slice(2)) {
    if (!(await check(arg))) failed = true;
  }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
