// Compiles the contract's schema with ajv in strict mode (draft 2020-12) and validates the
// contract against it: strict mode refuses keywords that mean nothing where they stand, such
// as a required property that the same schema object does not define.
//   node ajv_strict.js SCHEMA CONTRACT
'use strict';
const fs = require('fs');
const path = require('path');
const Ajv2020 = require(path.join(__dirname, 'node_modules', 'ajv', 'dist', '2020'));

const [schemaPath, contractPath] = process.argv.slice(2);
const ajv = new Ajv2020({ strict: true, allErrors: true });
let validate;
try {
  validate = ajv.compile(JSON.parse(fs.readFileSync(schemaPath, 'utf8')));
} catch (e) {
  console.log(`${schemaPath}: ajv (strict): ${e.message}`);
  process.exit(1);
}
if (!validate(JSON.parse(fs.readFileSync(contractPath, 'utf8')))) {
  for (const e of validate.errors)
    console.log(`${contractPath}: ajv: ${e.instancePath || '/'} ${e.message}`);
  process.exit(1);
}
