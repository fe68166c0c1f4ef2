-- Demo data for the main database `agent`, loaded by scripts/run.sh after
-- scripts/stores.sh has recreated the schema. Not for tests: tests build
-- their own rows in fresh databases.
--
-- Staff log-in: admin / admin123. The stored hash is
--   upper(md5(upper(md5("admin123")) + password_salt))
-- with the demo salt "Kv#demo-Salt-15" that scripts/run.sh writes into the
-- demo tesmar.yaml; with another salt this account cannot log in.

SET NAMES utf8mb4;

INSERT INTO `province` (`province_id`, `name`) VALUES
  (110000, '北京市'),
  (440000, '广东省'),
  (510000, '四川省');

INSERT INTO `city` (`city_id`, `parent_id`, `name`) VALUES
  (110100, 110000, '市辖区'),
  (440100, 440000, '广州市'),
  (440300, 440000, '深圳市'),
  (510100, 510000, '成都市');

INSERT INTO `area` (`area_id`, `parent_id`, `name`) VALUES
  (110101, 110100, '东城区'),
  (110105, 110100, '朝阳区'),
  (440103, 440100, '荔湾区'),
  (440106, 440100, '天河区'),
  (440304, 440300, '福田区'),
  (440305, 440300, '南山区'),
  (510104, 510100, '锦江区'),
  (510107, 510100, '武侯区');

INSERT INTO `admin_role` (`id`, `name`, `permissions`, `super`) VALUES
  (1, '超级管理员', 'user,log,club,report,admin', '1'),
  (2, '地区运营', 'user,log', '0');

INSERT INTO `admin` (`id`, `username`, `password`, `status`, `nickname`, `email`, `phone`, `region`,
                     `type`, `deduction`, `menu_privilege`, `role_id`) VALUES
  (1, 'admin', '8CFE58D0F950E0B332396B6BFEC078C5', 1, '演示管理员', 'admin@example.com', '13800000000',
   0, 9999, 1, 'user,log,club,report,admin', 1),
  (2, 'gdstaff', '8CFE58D0F950E0B332396B6BFEC078C5', 1, '广东运营', 'gd@example.com', '13800000001',
   440100, 1, 0, 'user,log', 2);

INSERT INTO `admin_regions` (`admin_id`, `region`) VALUES
  (2, '440300');

INSERT INTO `user` (`id`, `time`, `openid`, `unionid`, `nickname`, `phone`, `wechat_id`, `real_name`,
                    `platform`, `affid`, `new_status`, `region`, `region2`, `region_check`,
                    `money300_count`, `stock`, `stock_total`, `sale_total`, `give_total`, `diamonds`,
                    `login_time`) VALUES
  (1001, '2026-01-05 10:00:00', 'o-demo-1001', 'u-demo-1001', '北京代理', '13900001001', 'wx1001', '张三',
   'w', 0, 3, 110101, 110101, 1, 500, 600, 600, 100, 0, 50, '2026-02-01 09:30:00'),
  (1002, '2026-01-06 11:00:00', 'o-demo-1002', 'u-demo-1002', '天河代理', '13900001002', 'wx1002', '李四',
   'w', 2, 1, 440106, 440106, 1, 120, 100, 100, 30, 50, 0, '2026-02-02 14:00:00'),
  (1003, '2026-01-07 12:00:00', 'o-demo-1003', 'u-demo-1003', '南山代理', '13900001003', 'wx1003', '王五',
   'w', 2, -1, 440305, 440305, 1, 0, 0, 0, 0, 0, 0, NULL),
  (1004, '2026-01-08 13:00:00', 'o-demo-1004', 'u-demo-1004', '成都代理', NULL, NULL, '',
   'w', 0, -2, 0, 510107, 0, 0, 0, 0, 0, 0, 0, NULL);

INSERT INTO `user` (`id`, `openid`, `unionid`, `nickname`, `new_status`, `ban_status`, `ban_time`, `ban_operator`,
                    `cause`, `region`, `region2`, `region_check`, `money300_count`) VALUES
  (1005, 'o-demo-1005', 'u-demo-1005', '封停代理', 3, 1, '2026-02-10 08:00:00', 1, '违规转卖', 440103, 440103, 1, 20);

INSERT INTO `ctl_log` (`type`, `user_id`, `promoter`, `mark`, `ext`, `time`) VALUES
  (0, 1001, 1, '老代理，优先服务', '', '2026-02-03 10:00:00'),
  (10, 1005, 1, '违规转卖', '封停', '2026-02-10 08:00:00');

UPDATE `user` SET `last_remark_id` = 1, `last_remark_time` = '2026-02-03 10:00:00' WHERE `id` = 1001;

INSERT INTO `promoter_give_user` (`user_id`, `promoter_id`, `type`, `roomcard_total`, `roomcard_count`, `user_region`,
                                  `updated_at`) VALUES
  (1002, 2, 'roomcard', 50, 1, 440106, '2026-02-05 16:00:00');
