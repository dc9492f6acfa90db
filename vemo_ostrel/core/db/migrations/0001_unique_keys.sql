-- Earlier stores let a key be stored twice (two "demo" users, two rows for one
-- scan type, model, dataset, summary or feature profile). Point every reference
-- at the oldest row of its key, drop the surplus rows, then enforce the keys
-- (those over free text, of model, data and datafeatureprofile, in 0002: each
-- back-end keys long text its own way).

-- users: one row per username
UPDATE project SET owner_id = (
    SELECT MIN(u2.id) FROM users u1 JOIN users u2 ON u2.username = u1.username
    WHERE u1.id = project.owner_id
) WHERE owner_id IN (SELECT id FROM users WHERE username IS NOT NULL);

UPDATE contributor SET user_id = (
    SELECT MIN(u2.id) FROM users u1 JOIN users u2 ON u2.username = u1.username
    WHERE u1.id = contributor.user_id
) WHERE user_id IN (SELECT id FROM users WHERE username IS NOT NULL);

DELETE FROM users WHERE username IS NOT NULL AND id NOT IN (
    SELECT MIN(id) FROM users WHERE username IS NOT NULL GROUP BY username
);

CREATE UNIQUE INDEX IF NOT EXISTS ux_users_username ON users (username);

-- scantype: one row per name
UPDATE scan SET scantype_id = (
    SELECT MIN(t2.id) FROM scantype t1 JOIN scantype t2 ON t2.name = t1.name
    WHERE t1.id = scan.scantype_id
) WHERE scantype_id IN (SELECT id FROM scantype WHERE name IS NOT NULL);

DELETE FROM scantype WHERE name IS NOT NULL AND id NOT IN (
    SELECT MIN(id) FROM scantype WHERE name IS NOT NULL GROUP BY name
);

CREATE UNIQUE INDEX IF NOT EXISTS ux_scantype_name ON scantype (name);

-- model: one row per (architecture, label)
UPDATE snapshot SET model_id = (
    SELECT MIN(m2.id) FROM model m1
    JOIN model m2 ON m2.architecture = m1.architecture AND m2.label = m1.label
    WHERE m1.id = snapshot.model_id
) WHERE model_id IN (SELECT id FROM model WHERE architecture IS NOT NULL AND label IS NOT NULL);

DELETE FROM model WHERE architecture IS NOT NULL AND label IS NOT NULL AND id NOT IN (
    SELECT MIN(id) FROM model WHERE architecture IS NOT NULL AND label IS NOT NULL
    GROUP BY architecture, label
);

-- data: one row per (name, hash), an absent name counting as one name.
-- The configurations of dropped rows are detached, as replaced ones are.
UPDATE dataconfig SET data_id = NULL WHERE data_id IN (
    SELECT d1.id FROM data d1 WHERE d1.hash IS NOT NULL AND d1.id <> (
        SELECT MIN(d2.id) FROM data d2
        WHERE d2.hash = d1.hash AND COALESCE(d2.name, '') = COALESCE(d1.name, '')
    )
);

UPDATE snapshot SET data_id = (
    SELECT MIN(d2.id) FROM data d1
    JOIN data d2 ON d2.hash = d1.hash AND COALESCE(d2.name, '') = COALESCE(d1.name, '')
    WHERE d1.id = snapshot.data_id
) WHERE data_id IN (SELECT id FROM data WHERE hash IS NOT NULL);

UPDATE snapshot SET comparison_data_id = (
    SELECT MIN(d2.id) FROM data d1
    JOIN data d2 ON d2.hash = d1.hash AND COALESCE(d2.name, '') = COALESCE(d1.name, '')
    WHERE d1.id = snapshot.comparison_data_id
) WHERE comparison_data_id IN (SELECT id FROM data WHERE hash IS NOT NULL);

DELETE FROM data WHERE hash IS NOT NULL AND id NOT IN (
    SELECT MIN(id) FROM data WHERE hash IS NOT NULL GROUP BY COALESCE(name, ''), hash
);

-- chartsubmission: one summary per checksum
DELETE FROM chartsubmission WHERE hash IS NOT NULL AND id NOT IN (
    SELECT MIN(id) FROM chartsubmission WHERE hash IS NOT NULL GROUP BY hash
);

CREATE UNIQUE INDEX IF NOT EXISTS ux_chartsubmission_hash ON chartsubmission (hash);

-- datafeatureprofile: one profile per (hash, feature, condition)
DELETE FROM datafeatureprofile WHERE hash IS NOT NULL AND feature IS NOT NULL AND id NOT IN (
    SELECT MIN(id) FROM datafeatureprofile WHERE hash IS NOT NULL AND feature IS NOT NULL
    GROUP BY hash, feature, COALESCE(condition, '')
);
